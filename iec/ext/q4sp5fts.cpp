/*
 * Serves the SP5 file-transfer requests on the slave side and passes every other request on to the
 * owner. Q4SP5Ftls_Listen pulls whole requests from the transport slave; those starting with "F5"
 * are answered at once through Q4SP5Ftls_Serve, which checks the password and dispatches on the
 * command byte. A read copies the named file to a temporary file and hands out blocks of it, while
 * a write appends blocks to a second temporary file that is renamed over the target only after its
 * size and CRC match. The shared Q4SP5FtsTransfer holds the paths of the transfers in progress, so
 * block and end commands are accepted only after the matching start.
 */
#include "iec/ext/q4sp5fts.h"

#include <cstring>
#include <string>

#include "iec/ext/q4bdll.h"
#include "iec/ext/q4ft.h"
#include "iec/kernel/q4host.h"
#include "platform/root.h"

namespace {

// Firmware path of a file of the transfer itself in the runtime's folder.
std::string TempPath(const char* name) {
    char full[256];
    // The result is an empty string when Q4_GetFullPath reports failure.
    return Q4_GetFullPath(name, full) ? std::string(full) : std::string();
}

// The firmware path of a name from the line, or empty when it is not one
// the transfer may touch.
std::string NamedPath(const u8* name, u32 length) {
    // Empty names, names over kSP5FtMaxName bytes and names holding a zero byte are refused; a
    // zero would cut the terminated copy short, so it would name a different file than the bytes
    // sent.
    if (length == 0 || length > kSP5FtMaxName || std::memchr(name, 0, length)) return {};
    char copy[kSP5FtMaxName + 1];
    std::memcpy(copy, name, length);
    copy[length] = 0;
    std::string path;
    // Q4FT_GetFullPath decides which names the transfer may reach; a refusal makes the whole name
    // invalid.
    if (!Q4FT_GetFullPath(copy, &path)) return {};
    // Both sides of the check below are taken through Root_HostPath, so the comparison is made
    // between host paths rather than between firmware spellings.
    const std::string host = Root_HostPath(path);
    // A file sent over the link must never become native code of the
    // controller, nor take the place of the transfer's own files.
    for (const std::string& own : {TempPath(kSP5FtReadTemp), TempPath(kSP5FtWriteTemp), std::string(kQ4BdllFile)})
        if (host == Root_HostPath(own)) return {};
    return path;
}

// Puts the big-endian file size and the CRC of the first n bytes into out and returns 8, the
// number of answer bytes added. When the file is shorter than n, the CRC is 0.
u32 SizeAndCrc(const std::string& path, u32 n, u8* out) {
    PutBe32(out, Q4File_GetSize(path.c_str()));
    PutBe32(out + 4, Q4SP5Ftls_FileCrcUpTo(path.c_str(), n));
    return 8;
}

// Here n is the whole size, so the CRC covers every byte of the file; an empty file gives size 0
// and CRC 0.
u32 WholeSizeAndCrc(const std::string& path, u8* out) { return SizeAndCrc(path, Q4File_GetSize(path.c_str()), out); }

// Writes the block at the end of the temporary file (position 0 starts it
// anew), flushed so that a refused write is answered as one.
u8 WriteBlock(const std::string& temp, u32 position, const u8* data, u32 n) {
    // A block must start exactly at the current end. Example: the temp file holds 2,000 bytes; a
    // block at 2,000 is appended, while a repeated one at 1,000 or one at 3,000 gets kSP5FtRange
    // and leaves the file untouched. Position 0 needs no existing file.
    if (position != 0 && (!Q4File_Exist(temp.c_str()) || position != Q4File_GetSize(temp.c_str())))
        return kSP5FtRange;
    Q4FileHandle f = position == 0 ? Q4File_Open(temp.c_str(), 1) : Q4File_OpenAppend(temp.c_str());
    if (!f) return kSP5FtFileError;
    // An empty block still opens the file, so one at position 0 starts the file afresh. The flush
    // makes a write the file layer refuses show up here as kSP5FtFileError.
    bool ok = n == 0 || (Q4File_Write(f, data, n) == 1 && Q4File_Fflush(f) == 1);
    // The file is closed even after a failed write, and a failed close also counts as an error.
    ok = Q4File_Close(f) == 1 && ok;
    return ok ? kSP5FtDone : kSP5FtFileError;
}

u8 ReadBlock(const std::string& temp, u32 position, u32 n, u8* out) {
    const u32 size = Q4File_GetSize(temp.c_str());
    // Testing n against size - position only after position <= size keeps the subtraction from
    // wrapping. Example: size 2,500 and position 2,000 accept n up to 500; n 1,000 gives
    // kSP5FtRange.
    if (n > kSP5FtBlock || position > size || n > size - position) return kSP5FtRange;
    Q4FileHandle f = Q4File_Open(temp.c_str(), 0);
    if (!f) return kSP5FtFileError;
    // Positioning goes through Q4SP5Ftls_SeekTo, which reads from the start; an empty block at the
    // end succeeds without a read.
    const bool ok = Q4SP5Ftls_SeekTo(f, position) == 1 && (n == 0 || Q4File_Read(f, out, n) == 1);
    Q4File_Close(f);
    return ok ? kSP5FtDone : kSP5FtFileError;
}

}  // namespace

int Q4SP5Ft_IsFileMessage(const u8* message, u32 length) {
    // At least 3 bytes are needed so that the command byte exists; Serve echoes that byte.
    return message && length >= 3 && message[0] == 'F' && message[1] == '5' ? 1 : 0;
}

// Delegates to Q4FT_Crc32. Callers pass the previous value back in to chain pieces.
u32 Q4SP5Ftls_Crc(u32 crc, const void* data, u32 n) { return Q4FT_Crc32(crc, data, n); }

u32 Q4SP5Ftls_FileCrcUpTo(const char* path, u32 n) {
    // 0 also stands for failure: an empty prefix, a file that does not open, and a short read all
    // give 0.
    if (!path || n == 0) return 0;
    Q4FileHandle f = Q4File_Open(path, 0);
    if (!f) return 0;
    u32 crc = kQ4FTCrcStart;
    u8 piece[256];
    u32 left = n;
    while (left) {
        // Reads pieces of at most 256 bytes; n = 600 reads 256, 256, then 88.
        const u32 k = left < sizeof piece ? left : static_cast<u32>(sizeof piece);
        // A file shorter than n fails a read here, so its result is 0 rather than the CRC of a
        // shorter prefix.
        if (Q4File_Read(f, piece, k) != 1) {
            crc = 0;
            break;
        }
        crc = Q4SP5Ftls_Crc(crc, piece, k);
        left -= k;
    }
    Q4File_Close(f);
    return crc;
}

int Q4SP5Ftls_SeekTo(Q4FileHandle f, u32 position) {
    // Rewinds first, then moves forward only by reading. Example: position 70 reads 32, 32, then
    // 6, and fails when the file is shorter.
    if (!f || Q4File_Fseek(f, 0, 0) != 1) return 0;
    u8 piece[32];
    while (position) {
        const u32 k = position < sizeof piece ? position : static_cast<u32>(sizeof piece);
        if (Q4File_Read(f, piece, k) != 1) return 0;
        position -= k;
    }
    return 1;
}

// The answer is "F5", the echoed command (0 when the request is shorter than 3 bytes), the status,
// then any data from a + 4; the return value is 4 plus that data.
u32 Q4SP5Ftls_Serve(Q4SP5Ftls* s, const u8* q, u32 n, u8* a) {
    a[0] = 'F';
    a[1] = '5';
    a[2] = n >= 3 ? q[2] : 0;
    u8& status = a[3];
    u8* out = a + 4;
    u32 extra = 0;
    // Any case that stops without setting a status answers kSP5FtNoTransfer, including unknown
    // commands and missing arguments.
    status = kSP5FtNoTransfer;
    // The fixed 12-byte head must be present, and the name length in q[11] must fit. Example: n =
    // 20 with q[11] = 9 needs 21 bytes, so the request is refused.
    if (!s || !s->transfer || n < kSP5FtNameAt || kSP5FtNameAt + q[11] > n) return 4;
    // All 8 bytes are compared against the zero-padded stored password, so a shorter password must
    // arrive padded the same way.
    if (std::memcmp(q + 3, s->password, kSP5FtPassword) != 0) {
        status = kSP5FtWrongPassword;
        return 4;
    }
    Q4SP5FtsTransfer& t = *s->transfer;
    const u8* name = q + kSP5FtNameAt;
    const u32 nameLength = q[11];
    const u8* args = name + nameLength;
    // The arguments are whatever follows the name.
    const u32 argc = n - kSP5FtNameAt - nameLength;
    const std::string readTemp = TempPath(kSP5FtReadTemp);
    const std::string writeTemp = TempPath(kSP5FtWriteTemp);
    switch (q[2]) {
        case kSP5FtStartRead: {
            if (argc < 4) break;
            const std::string path = NamedPath(name, nameLength);
            // Clearing the read path first means a failed start leaves no read open, and later
            // read blocks are refused.
            t.reading[0] = 0;
            status = kSP5FtFileError;
            // When the copy fails, any partial copy is deleted.
            if (path.empty() || !Q4File_Exist(path.c_str()) || !Q4File_Copy(path.c_str(), readTemp.c_str())) {
                Q4File_Delete(readTemp.c_str());
                break;
            }
            std::strcpy(t.reading, path.c_str());
            status = kSP5FtDone;
            // The size is that of the copy. The CRC covers only the first n bytes named by the
            // big-endian argument, and is 0 when the copy is shorter.
            extra = SizeAndCrc(readTemp, GetBe32(args), out);
            break;
        }
        case kSP5FtStartWrite: {
            const std::string path = NamedPath(name, nameLength);
            // The write temp file is left as it stands. Its current size and CRC are returned so
            // the master can see how much of an interrupted write is there and resume from that
            // position.
            t.writing[0] = 0;
            status = kSP5FtFileError;
            if (path.empty()) break;
            std::strcpy(t.writing, path.c_str());
            status = kSP5FtDone;
            extra = WholeSizeAndCrc(writeTemp, out);
            break;
        }
        case kSP5FtEndRead: {
            const std::string path = NamedPath(name, nameLength);
            // The end of a read must name the path its start recorded; otherwise the status stays
            // kSP5FtNoTransfer.
            if (path.empty() || path != t.reading) break;
            t.reading[0] = 0;
            status = kSP5FtDone;
            // The answer is built before the temp file is deleted.
            extra = WholeSizeAndCrc(readTemp, out);
            Q4File_Delete(readTemp.c_str());
            break;
        }
        case kSP5FtEndWrite: {
            const std::string path = NamedPath(name, nameLength);
            if (argc < 8 || path.empty() || path != t.writing) break;
            // The write ends here whatever the outcome, but a temp file that fails the checks is
            // kept for a new start.
            t.writing[0] = 0;
            status = kSP5FtFileError;
            // Both the declared big-endian size and the CRC of that many bytes must match the temp
            // file; a mismatch answers kSP5FtFileError.
            const u32 size = GetBe32(args);
            if (!Q4File_Exist(writeTemp.c_str()) || Q4File_GetSize(writeTemp.c_str()) != size ||
                Q4SP5Ftls_FileCrcUpTo(writeTemp.c_str(), size) != GetBe32(args + 4))
                break;
            // Renamed over the file, so that the old contents stay whole until
            // the new are complete.
            if (Q4File_Rename(writeTemp.c_str(), path.c_str()) != 1) break;
            status = kSP5FtDone;
            // The answer describes the file under its final name.
            extra = WholeSizeAndCrc(path, out);
            break;
        }
        case kSP5FtReadBlock: {
            // The 6 argument bytes are a u32 position and a u16 length.
            if (argc < 6) break;
            if (!t.reading[0]) break;
            const u32 length = GetBe16(args + 4);
            // The bytes go 2 past out, leaving room for the length prefix written only on success.
            status = ReadBlock(readTemp, GetBe32(args), length, out + 2);
            if (status == kSP5FtDone) {
                // The length is at most kSP5FtBlock (1,000), so it fits the u16, and the answer is
                // at most 1,006 bytes.
                PutBe16(out, static_cast<u16>(length));
                extra = 2 + length;
            }
            break;
        }
        case kSP5FtWriteBlock: {
            if (argc < 6 || !t.writing[0]) break;
            const u32 length = GetBe16(args + 4);
            // The declared length must equal the bytes actually sent: with argc 506 only 500 is
            // accepted.
            if (length > kSP5FtBlock || length != argc - 6) {
                status = kSP5FtRange;
                break;
            }
            status = WriteBlock(writeTemp, GetBe32(args), args + 6, length);
            break;
        }
        default:
            break;
    }
    return 4 + extra;
}

int Q4SP5Ftls_Open(Q4SP5Ftls* s, Q4SP5FtsTransfer* transfer, const char* password, u32 flags, u16 address,
                   const char* settings) {
    // The transfer state is bound before anything else, and the password is reset.
    if (!s || !transfer) return 0;
    s->transfer = transfer;
    std::memset(s->password, 0, sizeof s->password);
    // A password that is too long fails the open before the link is opened.
    if (password && !Q4SP5Ftls_SetPassword(s, password)) return 0;
    return Q4SP5Tls_Open(&s->link, flags, address, settings);
}

int Q4SP5Ftls_SetPassword(Q4SP5Ftls* s, const char* password) {
    if (!s || !password) return 0;
    const size_t n = std::strlen(password);
    // A longer password returns 0 and leaves the previous one in place.
    if (n > kSP5FtPassword) return 0;
    // Clearing first zero-pads a shorter password to the 8 bytes Serve compares.
    std::memset(s->password, 0, sizeof s->password);
    std::memcpy(s->password, password, n);
    return 1;
}

int Q4SP5Ftls_Listen(Q4SP5Ftls* s, u32 size, u8* buffer, Q4SP5Header* h) {
    if (!s) return 0;
    Q4SP5Header r;
    for (;;) {
        // Requests land in s->request so that file messages never reach the owner's buffer; 0
        // means no whole request is waiting.
        const int n = Q4SP5Tls_Listen(&s->link, sizeof s->request, s->request, &r);
        if (n <= 0) return 0;
        const u32 length = static_cast<u32>(n);
        if (Q4SP5Ft_IsFileMessage(s->request, length)) {
            // Answering the request clears the transport's owed answer, so the loop can go on
            // listening.
            Q4SP5Tls_Send(&s->link, Q4SP5Ftls_Serve(s, s->request, length, s->answer), s->answer);
            continue;
        }
        if (length > size || !buffer) {
            // A request the owner cannot take is released without an answer, because the transport
            // listens again only once nothing is owed.
            Q4SP5Tls_DontSend(&s->link);
            continue;
        }
        std::memcpy(buffer, s->request, length);
        if (h) *h = r;
        return n;
    }
}

int Q4SP5Ftls_Send(Q4SP5Ftls* s, u32 length, const u8* data) { return s ? Q4SP5Tls_Send(&s->link, length, data) : 0; }

void Q4SP5Ftls_DontSend(Q4SP5Ftls* s) {
    if (s) Q4SP5Tls_DontSend(&s->link);
}

void Q4SP5Ftls_Close(Q4SP5Ftls* s) {
    if (s) Q4SP5Tls_Close(&s->link);
}
