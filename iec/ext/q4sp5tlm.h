// Transport master of the SP5 serial link: one message of 1 to 1,024 bytes
// to a slave and its answer, over the datalink master. A segmenting
// transport (open flag kSP5TlmSegmented, frame kind "S") sends a message
// longer than one segment (240 bytes) in numbered segments, each but the
// last acknowledged by an empty answer, and fetches a long answer segment by
// segment with "N" requests; a message of at most 240 bytes goes whole, as
// does every message of a transport that does not segment (kind "Q").
#pragma once

#include "iec/ext/q4sp5dlm.h"

constexpr u32 kSP5Segment = 240;
constexpr u32 kSP5TlmSegmented = 1u << 8;

// The number of segments of a message of n bytes, 0 when it goes whole;
// master and slave cut alike.
u32 Q4SP5_Segments(u32 n);

enum Q4SP5TlmState : u8 { kSP5TlmIdle = 0, kSP5TlmRequest, kSP5TlmAnswer, kSP5TlmDone };

struct Q4SP5Tlm {
    Q4SP5Dlm link;
    u8 linkTx[kSP5MaxData];
    u8 linkRx[kSP5MaxData];
    bool segmented = false;
    Q4SP5TlmState state = kSP5TlmIdle;
    u16 slave = 0;
    u8 message = 0;  // last message number used
    u8 data[kSP5MaxData];
    u32 length = 0;
    u32 sent = 0;     // bytes of the message sent so far
    u8 segment = 0;   // number of the segment in flight (0: whole message)
    u8 answer[kSP5MaxData];
    u32 answerLength = 0;
    u8 answerSegment = 0;  // last answer segment received
    Q4SP5Header answerHeader;
    int answered = 0;
};

int Q4SP5Tlm_Open(Q4SP5Tlm* t, u32 flags, const char* settings, u32 timeoutMs, u8 tries);
// 1 when the message is accepted; 0 while one is in progress or for a
// length outside 1-1,024.
int Q4SP5Tlm_Send(Q4SP5Tlm* t, u16 slave, u32 length, const u8* data, u32 now);
// Drives the exchange. -1 while it goes on; else the answer's length, copied
// to buffer, with *status 1 (header of the answer's last frame in h), or 0
// with *status 0: no answer, a segment refused, or an answer out of order or
// longer than size.
int Q4SP5Tlm_GetAnswer(Q4SP5Tlm* t, u32 size, u8* buffer, Q4SP5Header* h, u32 now, int* status);
void Q4SP5Tlm_AbortRequest(Q4SP5Tlm* t);
void Q4SP5Tlm_Close(Q4SP5Tlm* t);
