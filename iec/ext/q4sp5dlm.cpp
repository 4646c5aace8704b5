/*
 * Runs one request at a time as a state machine over the frame layer. Q4SP5Dlm_Send numbers the
 * request and starts its frame. Q4SP5Dlm_GetAnswer, called on each pass with the current time,
 * finishes sending, reads frames and resends, then reports the outcome once. Transmit and Retry
 * share the try count and the send time that every time-out is measured from.
 */
#include "iec/ext/q4sp5dlm.h"

namespace {

constexpr u32 kDayMs = 86400000u;

// Each transmission counts as a try and restarts the time-out clock. A frame the port did not take
// whole is finished later by Q4SP5Dlm_GetAnswer.
void Transmit(Q4SP5Dlm* d, u32 now) {
    ++d->tried;
    d->sentAt = now;
    d->state = Q4SP5Frm_Send(&d->frame, &d->request, d->txData, 1) == 1 ? kSP5DlmWaiting : kSP5DlmSending;
}

// Next try, or the end without answer.
void Retry(Q4SP5Dlm* d, u32 now) {
    if (d->tried >= d->tries) {
        d->answered = 0;
        d->state = kSP5DlmDone;
    } else {
        Transmit(d, now);
    }
}

}  // namespace

// Both times are reduced to the day first, so the result never goes negative across midnight: then
// 86,399,000 and now 500 give (500 + 86,400,000 - 86,399,000) mod 86,400,000 = 1,500 ms.
u32 Q4SP5_Elapsed(u32 then, u32 now) { return (now % kDayMs + kDayMs - then % kDayMs) % kDayMs; }

u8 Q4SP5_NextNumber(u8 n) { return n == 255 ? 1 : static_cast<u8>(n + 1); }

int Q4SP5Dlm_Open(Q4SP5Dlm* d, u32 flags, const char* settings, u32 timeoutMs, u8 tries, u8* txData, u8* rxData) {
    if (!d || !txData || !rxData) return 0;
    d->flags = flags;
    d->timeout = timeoutMs;
    d->tries = tries ? tries : 1;
    d->txData = txData;
    d->rxData = rxData;
    d->state = kSP5DlmIdle;
    d->sequence = 0;
    d->mismatched = 0;
    return Q4SP5Frm_Open(&d->frame, settings);
}

int Q4SP5Dlm_Send(Q4SP5Dlm* d, const Q4SP5Header* h, u32 now) {
    if (!d || !h || !d->txData || h->length > kSP5MaxData) return 0;
    if (d->state == kSP5DlmSending || d->state == kSP5DlmWaiting) return 0;
    // With now 1,000 the first number is 1,000 mod 256 = 232; a low byte of 0 becomes 1, since 0
    // is never used.
    if (d->sequence == 0) {
        // The first number comes from the clock, so that a master started
        // again is not taken for a repeat of its last request.
        d->sequence = static_cast<u8>(now) ? static_cast<u8>(now) : 1;
    } else {
        d->sequence = Q4SP5_NextNumber(d->sequence);
    }
    d->request = *h;
    d->request.sequence = d->sequence;
    d->tried = 0;
    Transmit(d, now);
    return 1;
}

int Q4SP5Dlm_GetAnswer(Q4SP5Dlm* d, Q4SP5Header* h, u32 now, int* status) {
    if (!d || !h || !status) return 0;
    if (d->state == kSP5DlmSending) {
        // The time-out for the answer starts when the last byte went out, not when sending began.
        if (Q4SP5Frm_Send(&d->frame, nullptr, nullptr, 0) == 1) {
            d->state = kSP5DlmWaiting;
            d->sentAt = now;
        } else if (Q4SP5_Elapsed(d->sentAt, now) >= d->timeout) {
            Retry(d, now);  // a port that takes nothing counts as no answer
        }
    }
    if (d->state == kSP5DlmWaiting) {
        Q4SP5Header a;
        while (d->state == kSP5DlmWaiting && Q4SP5Frm_Receive(&d->frame, &a, d->rxData, 0) == 1) {
            const bool good = Q4SP5Frm_CheckCRC(&d->frame, &a, d->rxData) == 1;
            const bool ours = a.station == d->request.station && a.sequence == d->request.sequence;
            // A frame with a bad CRC, whoever it was for, or a "?" for this request sends the
            // request again at once, without waiting for the time-out.
            if (!good || (ours && a.kind == kSP5KindBadCrc)) {
                Retry(d, now);
            } else if (ours && (a.kind == kSP5KindAnswer || a.kind == kSP5KindRefused)) {
                d->answer = a;
                d->answered = 1;
                d->state = kSP5DlmDone;
            } else {
                // Frames for another station or with another sequence number are counted and
                // otherwise ignored.
                ++d->mismatched;
            }
        }
        if (d->state == kSP5DlmWaiting && Q4SP5_Elapsed(d->sentAt, now) >= d->timeout) Retry(d, now);
    }
    // The outcome is reported once: the state goes back to idle, so later calls return 0 until the
    // next Send.
    if (d->state != kSP5DlmDone) return 0;
    d->state = kSP5DlmIdle;
    *status = d->answered;
    if (d->answered) *h = d->answer;
    return 1;
}

void Q4SP5Dlm_AbortRequest(Q4SP5Dlm* d) {
    if (d) d->state = kSP5DlmIdle;
}

void Q4SP5Dlm_Close(Q4SP5Dlm* d) {
    if (!d) return;
    d->state = kSP5DlmIdle;
    Q4SP5Frm_Close(&d->frame);
}
