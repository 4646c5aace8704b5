// The runtime log: trace, warning and error lines of the IEC runtime, stamped
// with the controller's clock and written by a background thread to
// "q4.log" in the runtime's folder (the previous file kept as "q4.old.log")
// and to syslog. Callers only queue a line (16 pending at most; more are
// dropped until the thread's next pass), so a slow disk never holds the
// scan. The thread passes every 500 ms of the platform clock; closing makes
// it write what is still pending and waits for it to end.
//
// The runtime's trace hands every line here and the runtime's exit closes
// the log; while the log was never opened both return at once.
#pragma once

#include "platform/bytes.h"

// Option flags of Q4LOG_Open.
enum Q4LogFlag : u32 {
    kQ4LogFile = 0x01,     // write "q4.log"
    kQ4LogSyslog = 0x02,   // write to syslog (ident "Q4LOG", local use 7)
    kQ4LogTraces = 0x200,  // log traces and warnings
    kQ4LogErrors = 0x400,  // log errors
};

constexpr const char* kQ4LogFileName = "q4.log";
constexpr const char* kQ4LogOldFileName = "q4.old.log";
// Pending lines between two passes of the thread.
constexpr u32 kQ4LogSlots = 16;
// Characters of one line (stamp, tag and text together).
constexpr u32 kQ4LogLineChars = 79;
// "q4.log" of this size or larger becomes "q4.old.log" before the next line.
constexpr u32 kQ4LogRotateBytes = 0xFFB0;
constexpr u32 kQ4LogPeriodMs = 500;

// Thread states (Q4LOG_ThreadState).
enum Q4LogThread : int {
    kQ4LogStopped = 0,
    kQ4LogRunning = 1,
    kQ4LogStopRequested = 2,
};

// 1 opened (thread started), 0 already open or no thread could be started.
int Q4LOG_Open(u32 flags);
// Writes what is pending, stops the thread and closes file and syslog.
void Q4LOG_Close();
void Q4LOG_Trace(const char* text);
void Q4LOG_Warn(const char* text);
void Q4LOG_Err(const char* text);

// One pass of the thread's work, at once: every pending line is written and
// its slot freed. The thread runs the same pass; callers that must know the
// lines are out (and tests) call it.
void Q4LOG_Flush();
// Lines waiting for the next pass.
u32 Q4LOG_Pending();
int Q4LOG_ThreadState();
