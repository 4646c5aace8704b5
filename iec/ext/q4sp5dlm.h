// Datalink master of the SP5 serial link: sends one request frame at a time
// and pairs it with the slave's answer by station and sequence number. A bad
// CRC or a "?" answer sends the request again at once, no answer within the
// time-out sends it again later; after the given number of tries the
// exchange ends without answer. Stepped with the VM time in ms of the day.
#pragma once

#include "iec/ext/q4sp5fl.h"

enum Q4SP5DlmState : u8 { kSP5DlmIdle = 0, kSP5DlmSending, kSP5DlmWaiting, kSP5DlmDone };

struct Q4SP5Dlm {
    Q4SP5Frame frame;
    u32 flags = 0;
    u32 timeout = 0;  // ms
    u8 tries = 1;
    // Caller's buffers of kSP5MaxData bytes: the request's data, the answer's.
    u8* txData = nullptr;
    u8* rxData = nullptr;
    Q4SP5DlmState state = kSP5DlmIdle;
    Q4SP5Header request;
    Q4SP5Header answer;
    u8 sequence = 0;  // last one used, 0 before the first send
    u8 tried = 0;
    u32 sentAt = 0;
    int answered = 0;      // outcome of the ended exchange
    u32 mismatched = 0;    // answers that did not belong to the request
};

// Borrows the port (result of Q4SP5Frm_Open); tries below 1 count as 1.
int Q4SP5Dlm_Open(Q4SP5Dlm* d, u32 flags, const char* settings, u32 timeoutMs, u8 tries, u8* txData, u8* rxData);
// Sends h (its station, kind, message, segment and length; the data in
// txData) with the next sequence number. 1 when accepted, 0 while an
// exchange is in progress or h is not valid.
int Q4SP5Dlm_Send(Q4SP5Dlm* d, const Q4SP5Header* h, u32 now);
// Drives the exchange. 1 when it ended: *status 1 with the answer in h and
// rxData, 0 without one (tries exhausted). 0 while it goes on.
int Q4SP5Dlm_GetAnswer(Q4SP5Dlm* d, Q4SP5Header* h, u32 now, int* status);
void Q4SP5Dlm_AbortRequest(Q4SP5Dlm* d);
void Q4SP5Dlm_Close(Q4SP5Dlm* d);

// Milliseconds from then to now on the VM's clock, which turns at midnight.
u32 Q4SP5_Elapsed(u32 then, u32 now);
// The number after n in 1-255 (0 is never used).
u8 Q4SP5_NextNumber(u8 n);
