/*
 * Runs a file transfer in three steps over the transport master. A start request sizes the
 * transfer and decides where it resumes, block requests move the bytes, and an end request
 * compares size and check value. The caller's Q4SP5FtmTransfer holds the progress while Q4SP5Ftlm
 * points at it. Q4SP5Ftlm_GetAnswer hands each answer to Advance, which builds the next request in
 * the shared request buffer until a final status ends the transfer. The plain flag keeps plain
 * messages and transfers from running at the same time.
 */
#include "iec/ext/q4sp5ftm.h"

#include <cstring>

namespace {

constexpr u32 kAnswerAt = 4;  // data of an answer follow "F5", command, status

// "F5", command, password, name: the length of the request so far.
u32 Begin(Q4SP5Ftlm* m, u8 command) {
    const Q4SP5FtmTransfer& t = *m->transfer;
    u8* q = m->request;
    q[0] = 'F';
    q[1] = '5';
    q[2] = command;
    std::memcpy(q + 3, t.password, kSP5FtPassword);
    const u32 n = static_cast<u32>(std::strlen(t.remote));
    q[11] = static_cast<u8>(n);
    std::memcpy(q + kSP5FtNameAt, t.remote, n);
    return kSP5FtNameAt + n;
}

bool Put(Q4SP5Ftlm* m, u32 length, u32 now) {
    return Q4SP5Tlm_Send(&m->link, m->transfer->slave, length, m->request, now) == 1;
}

bool Request(Q4SP5Ftlm* m, u8 command, u32 now) {
    Q4SP5FtmTransfer& t = *m->transfer;
    u32 n = Begin(m, command);
    u8* q = m->request;
    switch (command) {
        case kSP5FtStartRead:
            PutBe32(q + n, t.size);  // what the local file holds already
            n += 4;
            break;
        case kSP5FtEndWrite:
            PutBe32(q + n, t.size);
            PutBe32(q + n + 4, Q4SP5Ftls_FileCrcUpTo(t.local, t.size));
            n += 8;
            break;
        case kSP5FtReadBlock:
        case kSP5FtWriteBlock: {
            // The block is what is left, capped at kSP5FtBlock: 2,500 bytes at position 2,000
            // leave a block of 500.
            const u32 left = t.size - t.position;
            t.block = left < kSP5FtBlock ? left : kSP5FtBlock;
            PutBe32(q + n, t.position);
            PutBe16(q + n + 4, static_cast<u16>(t.block));
            n += 6;
            if (command == kSP5FtWriteBlock && t.block) {
                // A failure to open, seek or read the local file fails the request.
                Q4FileHandle f = Q4File_Open(t.local, 0);
                const bool ok = f && Q4SP5Ftls_SeekTo(f, t.position) == 1 && Q4File_Read(f, q + n, t.block) == 1;
                Q4File_Close(f);
                if (!ok) return false;
                n += t.block;
            }
            break;
        }
        default:
            break;
    }
    return Put(m, n, now);
}

bool AppendLocal(const Q4SP5FtmTransfer& t, const u8* data, u32 n) {
    // Position 0 starts the file anew and any other position appends to it; with n 0 the call only
    // starts the file empty.
    Q4FileHandle f = t.position == 0 ? Q4File_Open(t.local, 1) : Q4File_OpenAppend(t.local);
    if (!f) return false;
    bool ok = n == 0 || Q4File_Write(f, data, n) == 1;
    return Q4File_Close(f) == 1 && ok;
}

// The next request after the answer a (n bytes) of the step; a final status
// when the transfer ends, -1 while it goes on.
int Advance(Q4SP5Ftlm* m, const u8* a, u32 n, u32 now) {
    Q4SP5FtmTransfer& t = *m->transfer;
    const u8 command = t.step == kSP5FtmStart  ? (t.write ? kSP5FtStartWrite : kSP5FtStartRead)
                       : t.step == kSP5FtmEnd  ? (t.write ? kSP5FtEndWrite : kSP5FtEndRead)
                       : t.write               ? kSP5FtWriteBlock
                                               : kSP5FtReadBlock;
    // An answer that is too short, is not a file message, or echoes another command ends the
    // transfer with kSP5FtNoAnswer. Any slave status other than done becomes the final status.
    if (n < kAnswerAt || !Q4SP5Ft_IsFileMessage(a, n) || a[2] != command) return kSP5FtNoAnswer;
    if (a[3] != kSP5FtDone) return a[3];
    const u8* d = a + kAnswerAt;
    const u32 dn = n - kAnswerAt;
    switch (t.step) {
        case kSP5FtmStart: {
            if (dn < 8) return kSP5FtNoAnswer;
            const u32 theirs = GetBe32(d), crc = GetBe32(d + 4);
            if (t.write) {
                // Resume behind what the slave kept when it is the start of
                // this very file.
                const bool resume = theirs && theirs <= t.size && Q4SP5Ftls_FileCrcUpTo(t.local, theirs) == crc;
                // A local file of 5,000 bytes resumes at 3,000 when the slave holds 3,000 bytes
                // with the same check value. If the slave holds 6,000 bytes, the transfer starts
                // again at 0.
                t.position = resume ? theirs : 0;
                t.resumedAt = t.position;
                if (resume && t.position == t.size) {
                    t.step = kSP5FtmEnd;
                    return Request(m, kSP5FtEndWrite, now) ? -1 : kSP5FtNoAnswer;
                }
                t.step = kSP5FtmBlocks;
                return Request(m, kSP5FtWriteBlock, now) ? -1 : kSP5FtLocalError;
            }
            const u32 mine = t.size;
            // For a fetch, the local size went out with the start request. It is kept when the
            // remote file is at least that long and the check values agree; from then on, size is
            // the remote file's.
            const bool resume = mine && mine <= theirs && Q4SP5Ftls_FileCrcUpTo(t.local, mine) == crc;
            // Position is set before AppendLocal, because that call starts the file empty only at
            // position 0.
            t.position = resume ? mine : 0;
            t.resumedAt = t.position;
            t.size = theirs;
            if (!resume && !AppendLocal(t, nullptr, 0)) return kSP5FtLocalError;  // starts it empty
            break;
        }
        case kSP5FtmBlocks:
            if (!t.write) {
                // A read block must echo the requested length and carry exactly that many bytes
                // after it.
                if (dn < 2 || GetBe16(d) != t.block || dn - 2 != t.block) return kSP5FtNoAnswer;
                if (!AppendLocal(t, d + 2, t.block)) return kSP5FtLocalError;
            }
            t.position += t.block;
            break;
        case kSP5FtmEnd: {
            if (dn < 8) return kSP5FtNoAnswer;
            const u32 size = GetBe32(d), crc = GetBe32(d + 4);
            const u32 local = t.write ? t.size : Q4File_GetSize(t.local);
            return size == local && crc == Q4SP5Ftls_FileCrcUpTo(t.local, size) ? int{kSP5FtDone} : kSP5FtMismatch;
        }
        default:
            return kSP5FtNoAnswer;
    }
    if (t.position < t.size) {
        t.step = kSP5FtmBlocks;
        // A block request that cannot be sent ends with kSP5FtLocalError; an end request that
        // cannot be sent ends with kSP5FtNoAnswer.
        return Request(m, t.write ? kSP5FtWriteBlock : kSP5FtReadBlock, now) ? -1 : kSP5FtLocalError;
    }
    t.step = kSP5FtmEnd;
    return Request(m, t.write ? kSP5FtEndWrite : kSP5FtEndRead, now) ? -1 : kSP5FtNoAnswer;
}

int Start(Q4SP5Ftlm* m, Q4SP5FtmTransfer* t, bool write, const char* local, const char* remote,
          const char* password, u16 slave, u32 now) {
    if (!m || !t || !local || !remote || m->transfer || m->plain) return 0;
    const size_t pw = password ? std::strlen(password) : 0;
    // The 256-byte fields need room for the NUL, which also keeps the name's length within one
    // byte.
    if (std::strlen(local) >= sizeof t->local || std::strlen(remote) >= sizeof t->remote || !*remote ||
        pw > kSP5FtPassword)
        return 0;
    if (write && !Q4File_Exist(local)) return 0;
    *t = Q4SP5FtmTransfer{};
    t->write = write;
    std::strcpy(t->local, local);
    std::strcpy(t->remote, remote);
    if (pw) std::memcpy(t->password, password, pw);
    t->slave = slave;
    // For a send this is the size to move; for a fetch it is what the local file already holds,
    // offered for resuming.
    t->size = Q4File_GetSize(local);
    t->step = kSP5FtmStart;
    // Attached before the first request because Begin reads the transfer through m->transfer; a
    // failed send detaches it again.
    m->transfer = t;
    if (!Request(m, write ? kSP5FtStartWrite : kSP5FtStartRead, now)) {
        m->transfer = nullptr;
        t->step = kSP5FtmIdle;
        return 0;
    }
    return 1;
}

}  // namespace

int Q4SP5Ftlm_Open(Q4SP5Ftlm* m, u32 flags, const char* settings, u32 timeoutMs, u8 tries) {
    if (!m) return 0;
    m->transfer = nullptr;
    m->plain = false;
    return Q4SP5Tlm_Open(&m->link, flags, settings, timeoutMs, tries);
}

int Q4SP5Ftlm_SendFile(Q4SP5Ftlm* m, Q4SP5FtmTransfer* t, const char* local, const char* remote,
                       const char* password, u16 slave, u32 now) {
    return Start(m, t, true, local, remote, password, slave, now);
}

int Q4SP5Ftlm_RcvFile(Q4SP5Ftlm* m, Q4SP5FtmTransfer* t, const char* local, const char* remote,
                      const char* password, u16 slave, u32 now) {
    return Start(m, t, false, local, remote, password, slave, now);
}

int Q4SP5Ftlm_Send(Q4SP5Ftlm* m, u16 slave, u32 length, const u8* data, u32 now) {
    if (!m || m->transfer || m->plain) return 0;
    if (Q4SP5Tlm_Send(&m->link, slave, length, data, now) != 1) return 0;
    m->plain = true;
    return 1;
}

int Q4SP5Ftlm_GetAnswer(Q4SP5Ftlm* m, u32 size, u8* buffer, Q4SP5Header* h, u32 now, int* status) {
    if (!m || !status) return -1;
    if (m->plain) {
        const int n = Q4SP5Tlm_GetAnswer(&m->link, size, buffer, h, now, status);
        // A negative count means the message goes on, so the flag stays set.
        if (n >= 0) m->plain = false;
        return n;
    }
    if (!m->transfer) return -1;
    int answered = 0;
    // Transfer answers land in the object's own buffer, so the caller's buffer and size serve only
    // plain messages.
    const int n = Q4SP5Tlm_GetAnswer(&m->link, sizeof m->answer, m->answer, h, now, &answered);
    if (n < 0) return -1;
    const int result = answered ? Advance(m, m->answer, static_cast<u32>(n), now) : kSP5FtNoAnswer;
    if (result < 0) return -1;
    m->transfer->step = kSP5FtmIdle;
    m->transfer = nullptr;
    *status = result;
    return 0;
}

void Q4SP5Ftlm_AbortRequest(Q4SP5Ftlm* m) {
    if (!m) return;
    Q4SP5Tlm_AbortRequest(&m->link);
    if (m->transfer) m->transfer->step = kSP5FtmIdle;
    m->transfer = nullptr;
    m->plain = false;
}

void Q4SP5Ftlm_Close(Q4SP5Ftlm* m) {
    if (!m) return;
    Q4SP5Ftlm_AbortRequest(m);
    Q4SP5Tlm_Close(&m->link);
}
