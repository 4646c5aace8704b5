// File-transfer master of the SP5 serial link, over its transport master:
// sends a local file to the slave or fetches one from it in blocks of up to
// 1,000 bytes, resuming where an interrupted transfer stopped when the check
// values of what both sides hold agree, and comparing size and check value
// at the end. Plain messages go through it too while no transfer runs.
#pragma once

#include "iec/ext/q4sp5fts.h"
#include "iec/ext/q4sp5tlm.h"

// Final statuses of a transfer besides the slave's (Q4SP5FtStatus).
constexpr int kSP5FtNoAnswer = 5;    // the link gave no answer, or not one of the transfer's
constexpr int kSP5FtLocalError = 6;  // the local file could not be read or written
constexpr int kSP5FtMismatch = 7;    // size or check value differ at the end

enum Q4SP5FtmStep : u8 { kSP5FtmIdle = 0, kSP5FtmStart, kSP5FtmBlocks, kSP5FtmEnd };

// One transfer, kept by the caller while it runs.
struct Q4SP5FtmTransfer {
    bool write = false;  // local file to the slave
    char local[256] = {};
    char remote[256] = {};
    u8 password[kSP5FtPassword] = {};
    u16 slave = 0;
    Q4SP5FtmStep step = kSP5FtmIdle;
    u32 position = 0;  // next block's position
    u32 size = 0;      // bytes to move in all
    u32 block = 0;     // length of the block in flight
    u32 resumedAt = 0; // position the transfer went on from (0: from the start)
};

struct Q4SP5Ftlm {
    Q4SP5Tlm link;
    Q4SP5FtmTransfer* transfer = nullptr;
    bool plain = false;  // a plain message is in progress
    u8 request[kSP5MaxData];
    u8 answer[kSP5MaxData];
};

int Q4SP5Ftlm_Open(Q4SP5Ftlm* m, u32 flags, const char* settings, u32 timeoutMs, u8 tries);
// Starts sending the local file (firmware path) to the slave under remote.
// 1 when started; 0 while a transfer or message runs, for a path or name of
// 256 characters or more, a password of more than 8, or a missing local file.
int Q4SP5Ftlm_SendFile(Q4SP5Ftlm* m, Q4SP5FtmTransfer* t, const char* local, const char* remote,
                       const char* password, u16 slave, u32 now);
// Starts fetching remote into the local file; same refusals.
int Q4SP5Ftlm_RcvFile(Q4SP5Ftlm* m, Q4SP5FtmTransfer* t, const char* local, const char* remote,
                      const char* password, u16 slave, u32 now);
// A plain message while no transfer runs; 1 when accepted.
int Q4SP5Ftlm_Send(Q4SP5Ftlm* m, u16 slave, u32 length, const u8* data, u32 now);
// Drives the transfer or the message. -1 while it goes on (and while nothing
// runs). A message ends as Q4SP5Tlm_GetAnswer does (answer length, *status 1
// answered, 0 not); a transfer ends with 0 and its final status in *status
// (kSP5FtDone or an error).
int Q4SP5Ftlm_GetAnswer(Q4SP5Ftlm* m, u32 size, u8* buffer, Q4SP5Header* h, u32 now, int* status);
// Ends what runs, the transfer included (the slave keeps what it has).
void Q4SP5Ftlm_AbortRequest(Q4SP5Ftlm* m);
void Q4SP5Ftlm_Close(Q4SP5Ftlm* m);
