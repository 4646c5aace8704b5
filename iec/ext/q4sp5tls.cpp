/*
 * Runs the slave's side of the transport. Q4SP5Tls_Listen drains the datalink slave through Take,
 * which reassembles request segments, acknowledges intermediate ones, refuses those out of order
 * and serves "N" fetches of a segmented answer. A completed request sets due, and Listen then
 * returns 0 until the owner calls Q4SP5Tls_Send or Q4SP5Tls_DontSend. Send answers whole or in
 * segments, depending on the kind of the request's header.
 */
#include "iec/ext/q4sp5tls.h"

#include <cstring>

namespace {

void Reply(Q4SP5Tls* t, u8 kind, u8 message, u8 segment, const u8* data, u32 n) {
    Q4SP5Header a;
    a.kind = kind;
    a.message = message;
    a.segment = segment;
    a.length = static_cast<u16>(n);
    if (n) std::memcpy(t->linkTx, data, n);
    Q4SP5Dls_Send(&t->link, &a);
}

void Refuse(Q4SP5Tls* t, const Q4SP5Header& r) {
    // A refusal also drops any partly gathered request.
    t->requestLength = 0;
    t->requestSegment = 0;
    Reply(t, kSP5KindRefused, r.message, r.segment, nullptr, 0);
}

void SendAnswerSegment(Q4SP5Tls* t) {
    const u32 left = t->answerLength - t->answerSent;
    const u32 n = left < kSP5Segment ? left : kSP5Segment;
    ++t->answerSegment;
    // Example: a 500-byte answer goes as segment 1 (240 bytes), segment 2 (240) and segment 3
    // (20), the last with the last-segment flag.
    const bool last = t->answerSent + n == t->answerLength;
    Reply(t, kSP5KindAnswer, t->answerMessage, static_cast<u8>(t->answerSegment | (last ? kSP5LastSegment : 0)),
          &t->answer[t->answerSent], n);
    t->answerSent += n;
    // Resetting to 0 after the last segment makes any further "N" be refused.
    if (last) t->answerSegment = 0;
}

// One new datalink request; the request's length when it completes a
// message.
int Take(Q4SP5Tls* t, const Q4SP5Header& r, u32 size, u8* buffer, Q4SP5Header* h) {
    if (r.kind == kSP5KindNext) {
        const u8 want = r.segment & static_cast<u8>(~kSP5LastSegment);
        // An "N" must name the current answer's message and ask for exactly the next segment.
        if (t->answerSegment == 0 || r.message != t->answerMessage || want != t->answerSegment + 1) {
            t->answerSegment = 0;
            Refuse(t, r);
        } else {
            SendAnswerSegment(t);
        }
        return 0;
    }
    t->answerSegment = 0;  // a new request: an answer not fetched whole is dropped
    const u8 number = r.segment & static_cast<u8>(~kSP5LastSegment);
    // A whole request (segment 0) starts from empty, as does segment 1, which also records the
    // message number later segments must carry.
    if (r.segment == 0) {
        t->requestLength = 0;
    } else if (number == 1) {
        t->requestLength = 0;
        t->requestMessage = r.message;
    } else if (t->requestSegment == 0 || r.message != t->requestMessage || number != t->requestSegment + 1) {
        Refuse(t, r);
        return 0;
    }
    // The gathered request may not exceed kSP5MaxData.
    if (t->requestLength + r.length > kSP5MaxData) {
        Refuse(t, r);
        return 0;
    }
    std::memcpy(&t->request[t->requestLength], t->linkRx, r.length);
    t->requestLength += r.length;
    // An intermediate segment is acknowledged empty, echoing its segment byte.
    if (r.segment != 0 && !(r.segment & kSP5LastSegment)) {
        t->requestSegment = number;
        Reply(t, kSP5KindAnswer, r.message, r.segment, nullptr, 0);
        return 0;
    }
    t->requestSegment = 0;
    const u32 n = t->requestLength;
    t->requestLength = 0;
    // An empty request, one larger than size, or a missing buffer is refused with "p".
    if (n == 0 || n > size || !buffer) {
        Refuse(t, r);
        return 0;
    }
    std::memcpy(buffer, t->request, n);
    t->header = r;
    // From here the owner owes an answer.
    t->due = true;
    if (h) *h = r;
    return static_cast<int>(n);
}

}  // namespace

int Q4SP5Tls_Open(Q4SP5Tls* t, u32 flags, u16 address, const char* settings) {
    if (!t) return 0;
    t->requestLength = 0;
    t->requestSegment = 0;
    t->answerSegment = 0;
    t->due = false;
    return Q4SP5Dls_Open(&t->link, flags, address, settings, t->linkRx, t->linkTx);
}

int Q4SP5Tls_Listen(Q4SP5Tls* t, u32 size, u8* buffer, Q4SP5Header* h) {
    // Returns 0 at once while the owner still owes an answer.
    if (!t || t->due) return 0;
    Q4SP5Header r;
    while (Q4SP5Dls_Listen(&t->link, &r) == 1) {
        const int n = Take(t, r, size, buffer, h);
        if (n > 0) return n;
    }
    return 0;
}

int Q4SP5Tls_Send(Q4SP5Tls* t, u32 length, const u8* data) {
    if (!t || !t->due || length > kSP5MaxData || (length && !data)) return 0;
    t->due = false;
    // Only a segmenting request with an answer longer than one segment gets it in segments; the
    // answer is copied because it goes out over several "N" requests.
    if (t->header.kind == kSP5KindSegmenting && Q4SP5_Segments(length)) {
        std::memcpy(t->answer, data, length);
        t->answerLength = length;
        t->answerSent = 0;
        t->answerSegment = 0;
        t->answerMessage = t->header.message;
        SendAnswerSegment(t);
    } else {
        Reply(t, kSP5KindAnswer, t->header.message, 0, data, length);
    }
    return 1;
}

void Q4SP5Tls_DontSend(Q4SP5Tls* t) {
    if (!t || !t->due) return;
    t->due = false;
    Q4SP5Dls_DontSend(&t->link);
}

void Q4SP5Tls_Close(Q4SP5Tls* t) {
    if (!t) return;
    t->due = false;
    Q4SP5Dls_Close(&t->link);
}
