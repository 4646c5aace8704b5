// Transport slave of the SP5 serial link: gathers the segments of a request
// (each but the last acknowledged empty; one out of order is refused with
// "p" and the message dropped), hands the whole message to its owner and
// sends the owner's answer: to a segmenting master ("S") an answer longer
// than one segment goes in segments, each fetched by an "N" request.
#pragma once

#include "iec/ext/q4sp5dls.h"
#include "iec/ext/q4sp5tlm.h"

struct Q4SP5Tls {
    Q4SP5Dls link;
    u8 linkRx[kSP5MaxData];
    u8 linkTx[kSP5MaxData];
    // Request being gathered.
    u8 request[kSP5MaxData];
    u32 requestLength = 0;
    u8 requestMessage = 0;
    u8 requestSegment = 0;  // last segment taken, 0: none
    Q4SP5Header header;     // header of the request's last frame
    bool due = false;       // the owner owes an answer
    // Answer going out in segments.
    u8 answer[kSP5MaxData];
    u32 answerLength = 0;
    u32 answerSent = 0;
    u8 answerSegment = 0;  // last segment sent, 0: no segmented answer
    u8 answerMessage = 0;
};

int Q4SP5Tls_Open(Q4SP5Tls* t, u32 flags, u16 address, const char* settings);
// The length of a new whole request (copied to buffer, header of its last
// frame in h), else 0. A request longer than size is refused with "p".
int Q4SP5Tls_Listen(Q4SP5Tls* t, u32 size, u8* buffer, Q4SP5Header* h);
// Answers the request delivered last with length (0-1,024) bytes; 1 when
// accepted.
int Q4SP5Tls_Send(Q4SP5Tls* t, u32 length, const u8* data);
void Q4SP5Tls_DontSend(Q4SP5Tls* t);
void Q4SP5Tls_Close(Q4SP5Tls* t);
