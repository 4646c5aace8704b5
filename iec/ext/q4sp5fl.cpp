#include "iec/ext/q4sp5fl.h"

#include <cstring>

#include "core/plc_regs.h"
#include "iec/kernel/q4serial.h"

namespace {

constexpr u8 kStart[3] = {'S', 'P', '5'};
constexpr u8 kEnd = ']';
constexpr u32 kDataAt = 3 + kSP5HeaderSize;
// Bytes of a frame besides its data.
constexpr u32 kOverhead = kDataAt + 2 + 1;
// Bytes one receive call looks at at most, so that a peer streaming noise
// cannot hold the caller's pass.
constexpr u32 kReceiveBudget = 2 * kSP5MaxFrame;

void Deliver(Q4SP5Frame* f, u32 at, Q4SP5Header* h, u8* data) {
    const u8* frame = &f->rx[at];
    std::memcpy(f->rxHeader, frame + 3, kSP5HeaderSize);
    *h = Q4SP5_GetHeader(f->rxHeader);
    std::memcpy(data, frame + kDataAt, h->length);
    f->rxCrc = GetBe16(frame + kDataAt + h->length);
    f->rxCount = 0;
    f->rxNeed = 0;
}

bool CrcGood(const u8* frame, u16 length) {
    return Q4SP5_FrameCrc(frame + 3, frame + kDataAt, length) == GetBe16(frame + kDataAt + length);
}

// A line that lost bytes can hide a whole frame inside the data of one whose
// header announced more: one ending at the byte just received, with a good
// CRC, is taken instead.
bool FindEmbedded(const Q4SP5Frame* f, u32* at) {
    for (u32 p = 1; p + kOverhead <= f->rxCount; ++p) {
        if (std::memcmp(&f->rx[p], kStart, 3) != 0) continue;
        const u16 length = GetBe16(&f->rx[p + 3 + 6]);
        if (length > kSP5MaxData || p + kOverhead + length != f->rxCount) continue;
        if (CrcGood(&f->rx[p], length)) {
            *at = p;
            return true;
        }
    }
    return false;
}

// One byte into the frame being assembled; true when a frame is complete,
// its offset in rx in *at.
bool Take(Q4SP5Frame* f, u8 b, u32* at) {
    if (f->rxCount < 3) {
        if (b == kStart[f->rxCount]) {
            f->rx[f->rxCount++] = b;
        } else {
            f->rxCount = b == kStart[0] ? 1 : 0;
        }
        return false;
    }
    f->rx[f->rxCount++] = b;
    if (f->rxCount < kDataAt) return false;
    if (f->rxCount == kDataAt) {
        const u16 length = GetBe16(&f->rx[3 + 6]);
        if (length > kSP5MaxData) {
            f->rxCount = 0;  // no such frame: look for the next "SP5"
            return false;
        }
        f->rxNeed = kOverhead + length;
        return false;
    }
    if (f->rxCount == f->rxNeed && b == kEnd) {
        *at = 0;
        return true;
    }
    if (b == kEnd && FindEmbedded(f, at)) return true;
    if (f->rxCount == f->rxNeed) {
        f->rxCount = 0;
        f->rxNeed = 0;
    }
    return false;
}

}  // namespace

void Q4SP5_PutHeader(const Q4SP5Header& h, u8* out) {
    PutBe16(out, h.station);
    out[2] = h.kind;
    out[3] = h.sequence;
    out[4] = h.message;
    out[5] = h.segment;
    PutBe16(out + 6, h.length);
}

Q4SP5Header Q4SP5_GetHeader(const u8* in) {
    Q4SP5Header h;
    h.station = GetBe16(in);
    h.kind = in[2];
    h.sequence = in[3];
    h.message = in[4];
    h.segment = in[5];
    h.length = GetBe16(in + 6);
    return h;
}

u16 Q4SP5_FrameCrc(const u8* header, const u8* data, u32 length) {
    u16 crc = crc16(header, kSP5HeaderSize);
    return length ? crc16_next(data, length, crc) : crc;
}

u32 Q4SP5_BuildFrame(const Q4SP5Header& h, const u8* data, u8* out) {
    if (h.length > kSP5MaxData || (h.length && !data)) return 0;
    std::memcpy(out, kStart, 3);
    Q4SP5_PutHeader(h, out + 3);
    if (h.length) std::memcpy(out + kDataAt, data, h.length);
    PutBe16(out + kDataAt + h.length, Q4SP5_FrameCrc(out + 3, out + kDataAt, h.length));
    out[kDataAt + h.length + 2] = kEnd;
    return kOverhead + h.length;
}

int Q4SP5Frm_Open(Q4SP5Frame* f, const char* settings) {
    if (!f) return 0;
    Q4Serial_Initialize(&f->port);
    f->txLength = f->txSent = 0;
    f->rxCount = f->rxNeed = 0;
    return Q4Serial_Open(&f->port, settings);
}

void Q4SP5Frm_Close(Q4SP5Frame* f) {
    if (!f) return;
    Q4Serial_Close(&f->port);
    f->txLength = f->txSent = 0;
    f->rxCount = f->rxNeed = 0;
}

int Q4SP5Frm_Send(Q4SP5Frame* f, const Q4SP5Header* h, const u8* data, int restart) {
    if (!f) return -1;
    if (restart) {
        if (!h) return -1;
        f->txLength = Q4SP5_BuildFrame(*h, data, f->tx);
        f->txSent = 0;
        if (f->txLength == 0) return -1;
    }
    if (f->txSent < f->txLength)
        f->txSent += Q4Serial_Send(&f->port, f->txLength - f->txSent, &f->tx[f->txSent]);
    return f->txSent >= f->txLength ? 1 : 0;
}

int Q4SP5Frm_Receive(Q4SP5Frame* f, Q4SP5Header* h, u8* data, int restart) {
    if (!f || !h || !data) return 0;
    if (restart) f->rxCount = f->rxNeed = 0;
    for (u32 n = 0; n < kReceiveBudget; ++n) {
        u8 b;
        // One byte at a time: the frame's own length says where it ends, and
        // bytes behind it belong to the next frame.
        if (Q4Serial_Receive(&f->port, 1, &b) != 1) return 0;
        u32 at = 0;
        if (Take(f, b, &at)) {
            Deliver(f, at, h, data);
            return 1;
        }
    }
    return 0;
}

int Q4SP5Frm_CheckCRC(const Q4SP5Frame* f, const Q4SP5Header* h, const u8* data) {
    if (!f || !h || h->length > kSP5MaxData || (h->length && !data)) return 0;
    u8 header[kSP5HeaderSize];
    Q4SP5_PutHeader(*h, header);
    return Q4SP5_FrameCrc(header, data, h->length) == f->rxCrc ? 1 : 0;
}
