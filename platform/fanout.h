// Spreads a batch of independent jobs over the calling thread and a few
// helper threads, and returns when every job has run.
//
// The board's network controller transmits while the processor goes on with
// the pass; on a PC the kernel's transmit runs on the thread that sends, so
// the socket layer hands a pass's sends to this module to run side by side.
// Job i runs exactly once, on one of the threads; the jobs of a batch must
// not touch each other's data. The helpers start with the first batch that
// needs them and sleep between batches, so an idle controller spends nothing
// on them.
#pragma once

#include "platform/bytes.h"

// Runs job(context, i) for i in [0, count). A batch smaller than
// Fanout_MinBatch runs on the calling thread alone. One batch at a time in
// the process (the main loop's thread sends them): a job must not start
// another batch.
void Fanout_Run(u32 count, void (*job)(void* context, u32 index), void* context);

// Below this many jobs the helpers are not woken: the hand-over would cost
// more than it saves.
constexpr u32 Fanout_MinBatch = 4;

// How many threads a batch is spread over, the calling thread included.
u32 Fanout_Threads();
