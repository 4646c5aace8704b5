// Datalink slave of the SP5 serial link: takes the request frames addressed
// to its station, answers a bad CRC with "?", answers a repeated request
// (same sequence number as the last one) with the answer it stored, without
// delivering it again, and hands every new request to its owner, whose
// answer it sends and keeps.
#pragma once

#include "iec/ext/q4sp5fl.h"

// Open flag: also take requests to a broadcast address (0, or bit 15 set).
constexpr u32 kSP5DlsBroadcast = 1u << 2;

enum Q4SP5DlsState : u8 { kSP5DlsListening = 0, kSP5DlsDelivered, kSP5DlsSending };

struct Q4SP5Dls {
    Q4SP5Frame frame;
    u32 flags = 0;
    u16 address = 0;
    // Caller's buffers of kSP5MaxData bytes: the request's data, the answer's
    // (kept for a repeated request).
    u8* rxData = nullptr;
    u8* txData = nullptr;
    Q4SP5DlsState state = kSP5DlsListening;
    Q4SP5Header request;
    Q4SP5Header stored;  // the last answer sent
    bool haveStored = false;
    u8 lastSequence = 0;  // 0: no request yet
};

int Q4SP5Dls_Open(Q4SP5Dls* d, u32 flags, u16 address, const char* settings, u8* rxData, u8* txData);
// 1 when a new request arrived: its header in h, its data in rxData. While
// an answer is due (Q4SP5Dls_Send or Q4SP5Dls_DontSend) nothing is read.
int Q4SP5Dls_Listen(Q4SP5Dls* d, Q4SP5Header* h);
// Answers the request delivered last with h's kind, message, segment and
// length (the data in txData); station and sequence are the request's.
// 1 when an answer was due and is accepted.
int Q4SP5Dls_Send(Q4SP5Dls* d, const Q4SP5Header* h);
// The request delivered last gets no answer.
void Q4SP5Dls_DontSend(Q4SP5Dls* d);
void Q4SP5Dls_Close(Q4SP5Dls* d);
