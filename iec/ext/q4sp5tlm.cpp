/*
 * Runs the master's side of one request-and-answer exchange over the datalink master as a small
 * state machine. Q4SP5Tlm_Send copies the message, takes a new message number and sends the first
 * piece. Q4SP5Tlm_GetAnswer is then polled, and passes each datalink answer to Take. Take sends
 * the next request segment after each empty acknowledgement, gathers answer segments by asking for
 * each next one, and ends in kSP5TlmDone. GetAnswer then hands over the gathered answer and
 * returns the state to idle; linkTx and linkRx are the datalink's buffers, given to it at open.
 */
#include "iec/ext/q4sp5tlm.h"

#include <cstring>

namespace {

u8 Kind(const Q4SP5Tlm* t) { return t->segmented ? kSP5KindSegmenting : kSP5KindPlain; }

bool SendPiece(Q4SP5Tlm* t, u32 now) {
    Q4SP5Header h;
    h.station = t->slave;
    h.kind = Kind(t);
    h.message = t->message;
    // Example: 500 bytes on a segmenting link give 3 segments of 240, 240 and 20 bytes, numbered 1
    // to 3, with the last one flagged.
    const u32 segments = t->segmented ? Q4SP5_Segments(t->length) : 0;
    u32 n = t->length;
    if (segments) {
        n = t->length - t->sent < kSP5Segment ? t->length - t->sent : kSP5Segment;
        // The segment number follows from the bytes already sent: after 240 bytes it is 2.
        t->segment = static_cast<u8>(t->sent / kSP5Segment + 1);
        h.segment = static_cast<u8>(t->segment | (t->sent + n == t->length ? kSP5LastSegment : 0));
    } else {
        t->segment = 0;
    }
    h.length = static_cast<u16>(n);
    std::memcpy(t->linkTx, &t->data[t->sent], n);
    t->sent += n;
    return Q4SP5Dlm_Send(&t->link, &h, now) == 1;
}

bool AskNext(Q4SP5Tlm* t, u32 now) {
    Q4SP5Header h;
    h.station = t->slave;
    h.kind = kSP5KindNext;
    h.message = t->message;
    // Asks for the segment after the last one received.
    h.segment = static_cast<u8>(t->answerSegment + 1);
    return Q4SP5Dlm_Send(&t->link, &h, now) == 1;
}

void Finish(Q4SP5Tlm* t, int answered) {
    t->answered = answered;
    t->state = kSP5TlmDone;
}

// One answer frame of the datalink.
void Take(Q4SP5Tlm* t, const Q4SP5Header& a, u32 now) {
    // An answer of another kind, or for another message number, ends the exchange with no answer.
    if (a.kind != kSP5KindAnswer || a.message != t->message) return Finish(t, 0);
    // While request segments remain, each answer is only an acknowledgement and must be empty.
    if (t->state == kSP5TlmRequest && t->sent < t->length) {
        // An intermediate segment: the slave acknowledges it empty.
        if (a.length != 0 || !SendPiece(t, now)) Finish(t, 0);
        return;
    }
    const u8 number = a.segment & static_cast<u8>(~kSP5LastSegment);
    // A whole answer is accepted only while the request is out; in the answer state segment 0
    // fails the order check below.
    if (t->state == kSP5TlmRequest && a.segment == 0) {
        std::memcpy(t->answer, t->linkRx, a.length);
        t->answerLength = a.length;
        t->answerHeader = a;
        return Finish(t, 1);
    }
    // Answer segments must arrive numbered 1, 2 and so on, and together fit in kSP5MaxData.
    if (number != t->answerSegment + 1 || t->answerLength + a.length > kSP5MaxData) return Finish(t, 0);
    std::memcpy(&t->answer[t->answerLength], t->linkRx, a.length);
    t->answerLength += a.length;
    t->answerSegment = number;
    t->answerHeader = a;
    if (a.segment & kSP5LastSegment) return Finish(t, 1);
    t->state = kSP5TlmAnswer;
    if (!AskNext(t, now)) Finish(t, 0);
}

}  // namespace

// Example: 240 bytes go whole (0), 241 bytes need 2 segments and 1,024 bytes need 5.
u32 Q4SP5_Segments(u32 n) { return n <= kSP5Segment ? 0 : (n + kSP5Segment - 1) / kSP5Segment; }

int Q4SP5Tlm_Open(Q4SP5Tlm* t, u32 flags, const char* settings, u32 timeoutMs, u8 tries) {
    if (!t) return 0;
    t->segmented = (flags & kSP5TlmSegmented) != 0;
    t->state = kSP5TlmIdle;
    t->message = 0;
    return Q4SP5Dlm_Open(&t->link, flags, settings, timeoutMs, tries, t->linkTx, t->linkRx);
}

int Q4SP5Tlm_Send(Q4SP5Tlm* t, u16 slave, u32 length, const u8* data, u32 now) {
    if (!t || !data || length == 0 || length > kSP5MaxData) return 0;
    // Only one exchange runs at a time; a finished but unfetched answer is dropped by a new send.
    if (t->state == kSP5TlmRequest || t->state == kSP5TlmAnswer) return 0;
    t->slave = slave;
    t->message = Q4SP5_NextNumber(t->message);
    std::memcpy(t->data, data, length);
    t->length = length;
    t->sent = 0;
    t->answerLength = 0;
    t->answerSegment = 0;
    t->state = kSP5TlmRequest;
    if (!SendPiece(t, now)) {
        t->state = kSP5TlmIdle;
        return 0;
    }
    return 1;
}

int Q4SP5Tlm_GetAnswer(Q4SP5Tlm* t, u32 size, u8* buffer, Q4SP5Header* h, u32 now, int* status) {
    if (!t || !status) return -1;
    if (t->state == kSP5TlmRequest || t->state == kSP5TlmAnswer) {
        Q4SP5Header a;
        int answered = 0;
        if (Q4SP5Dlm_GetAnswer(&t->link, &a, now, &answered) == 1) {
            // Without an answer from the datalink the exchange finishes as failed.
            if (answered)
                Take(t, a, now);
            else
                Finish(t, 0);
        }
    }
    if (t->state != kSP5TlmDone) return -1;
    t->state = kSP5TlmIdle;
    // A failed exchange, or an answer too large for size, returns 0 with status 0; the answer is
    // lost because the state is already idle.
    if (!t->answered || t->answerLength > size || (t->answerLength && !buffer)) {
        *status = 0;
        return 0;
    }
    if (t->answerLength) std::memcpy(buffer, t->answer, t->answerLength);
    if (h) *h = t->answerHeader;
    *status = 1;
    return static_cast<int>(t->answerLength);
}

void Q4SP5Tlm_AbortRequest(Q4SP5Tlm* t) {
    if (!t) return;
    Q4SP5Dlm_AbortRequest(&t->link);
    t->state = kSP5TlmIdle;
}

void Q4SP5Tlm_Close(Q4SP5Tlm* t) {
    if (!t) return;
    Q4SP5Tlm_AbortRequest(t);
    Q4SP5Dlm_Close(&t->link);
}
