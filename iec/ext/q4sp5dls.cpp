/*
 * Turns frames from the frame layer into requests for its owner and sends the owner's answers. It
 * moves through three states: listening; a request delivered and waiting for Send or DontSend; and
 * an answer still being pushed to the port. Listen does all reading and finishes a pending answer
 * before it reads again. The stored answer and the last sequence number let a repeated request be
 * answered without being delivered twice.
 */
#include "iec/ext/q4sp5dls.h"

namespace {

bool ForUs(const Q4SP5Dls* d, u16 station) {
    if (station == d->address) return true;
    // Station 0x8003 is taken only with kSP5DlsBroadcast set, the same as station 0; the slave's
    // own address is always taken.
    return (station == 0 || (station & 0x8000)) && (d->flags & kSP5DlsBroadcast);
}

bool IsRequest(u8 kind) {
    return kind == kSP5KindSegmenting || kind == kSP5KindPlain || kind == kSP5KindNext;
}

void Answer(Q4SP5Dls* d, const Q4SP5Header& h, const u8* data) {
    // When the port takes the whole frame, the slave goes on listening; otherwise Listen finishes
    // the frame before reading.
    d->state = Q4SP5Frm_Send(&d->frame, &h, data, 1) == 0 ? kSP5DlsSending : kSP5DlsListening;
}

}  // namespace

int Q4SP5Dls_Open(Q4SP5Dls* d, u32 flags, u16 address, const char* settings, u8* rxData, u8* txData) {
    if (!d || !rxData || !txData) return 0;
    d->flags = flags;
    d->address = address;
    d->rxData = rxData;
    d->txData = txData;
    d->state = kSP5DlsListening;
    d->haveStored = false;
    d->lastSequence = 0;
    return Q4SP5Frm_Open(&d->frame, settings);
}

int Q4SP5Dls_Listen(Q4SP5Dls* d, Q4SP5Header* h) {
    if (!d || !h || !d->rxData) return 0;
    if (d->state == kSP5DlsSending) {
        if (Q4SP5Frm_Send(&d->frame, nullptr, nullptr, 0) != 1) return 0;
        d->state = kSP5DlsListening;
    }
    Q4SP5Header r;
    while (d->state == kSP5DlsListening && Q4SP5Frm_Receive(&d->frame, &r, d->rxData, 0) == 1) {
        if (!ForUs(d, r.station) || !IsRequest(r.kind)) continue;
        // A bad CRC does not record the sequence number, so the master's repeat of that request is
        // carried out as a new one.
        if (Q4SP5Frm_CheckCRC(&d->frame, &r, d->rxData) != 1) {
            Q4SP5Header q = r;
            q.kind = kSP5KindBadCrc;
            q.length = 0;
            Answer(d, q, nullptr);
            continue;
        }
        if (r.sequence == d->lastSequence) {
            // The master missed the answer: it gets the same one again, and
            // the request is not carried out twice.
            if (d->haveStored) Answer(d, d->stored, d->txData);
            continue;
        }
        d->lastSequence = r.sequence;
        d->haveStored = false;
        d->request = r;
        d->state = kSP5DlsDelivered;
        *h = r;
        return 1;
    }
    return 0;
}

int Q4SP5Dls_Send(Q4SP5Dls* d, const Q4SP5Header* h) {
    if (!d || !h || d->state != kSP5DlsDelivered || h->length > kSP5MaxData) return 0;
    Q4SP5Header a = *h;
    a.station = d->request.station;
    a.sequence = d->request.sequence;
    d->stored = a;
    d->haveStored = true;
    Answer(d, a, d->txData);
    return 1;
}

void Q4SP5Dls_DontSend(Q4SP5Dls* d) {
    if (d && d->state == kSP5DlsDelivered) d->state = kSP5DlsListening;
}

void Q4SP5Dls_Close(Q4SP5Dls* d) {
    if (!d) return;
    d->state = kSP5DlsListening;
    Q4SP5Frm_Close(&d->frame);
}
