#include "iec/ext/q4log.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "iec/kernel/q4file.h"
#include "iec/kernel/q4host.h"
#include "iec/kernel/q4rtclk.h"
#include "platform/clock.h"

namespace {

enum Kind : u8 { kTrace, kWarn, kErr };

struct Line {
    char text[kQ4LogLineChars + 1];
};

struct State {
    std::atomic<bool> open{false};
    std::atomic<int> threadState{kQ4LogStopped};
    u32 flags = 0;
    // Guards the slots, their count and the thread state changes.
    std::mutex slotsMutex;
    std::condition_variable wake;
    Line slots[kQ4LogSlots];
    u32 pending = 0;
    // Serialises the passes (thread and callers of Q4LOG_Flush), so lines
    // reach the file in the order they were queued; the file is only touched
    // under it.
    std::mutex writeMutex;
    std::FILE* file = nullptr;
    char path[256] = "";
    char oldPath[256] = "";
    std::thread* thread = nullptr;
    pid_t owner = 0;
};
State g;

const char* Tag(Kind k) { return k == kErr ? "Q4ERROR" : k == kWarn ? "Q4WARNING" : "Q4TRACE"; }

// "yyyy/mm/dd hh:mm:ss,ms : [TAG] text" cut to the line's length. A text
// ending in a newline (many traces do) or holding control characters would
// break the file's one-line-per-entry shape: the end is trimmed and the rest
// turned into spaces.
void Format(Kind kind, const char* text, Line* out) {
    u32 date = 0, time = 0;
    Q4RtClk_GetCurDateTimeStamp(1, &date, &time, nullptr);
    char day[40], clock[40], ms[16];
    std::snprintf(day, sizeof day, "%04u/%02u/%02u", date >> 16, (date >> 8) & 0xFFu, date & 0xFFu);
    std::snprintf(clock, sizeof clock, "%02u:%02u:%02u", time / 3600000u, time / 60000u % 60u, time / 1000u % 60u);
    std::snprintf(ms, sizeof ms, "%u", time % 1000u);
    // Longer lines are cut by design.
    const int full =
        std::snprintf(out->text, sizeof out->text, "%s %s,%s : [%s] %s", day, clock, ms, Tag(kind), text ? text : "");
    size_t n = full < 0 ? 0 : std::min<size_t>(static_cast<size_t>(full), kQ4LogLineChars);
    out->text[n] = 0;
    while (n > 0 && (out->text[n - 1] == '\n' || out->text[n - 1] == '\r')) out->text[--n] = 0;
    for (size_t k = 0; k < n; ++k)
        if (static_cast<unsigned char>(out->text[k]) < 0x20 || out->text[k] == 0x7F) out->text[k] = ' ';
}

void Queue(Kind kind, const char* text) {
    if (!g.open.load(std::memory_order_acquire)) return;
    const u32 wanted = kind == kErr ? kQ4LogErrors : kQ4LogTraces;
    if (!(g.flags & wanted)) return;
    Line line;
    Format(kind, text, &line);
    std::lock_guard<std::mutex> lock(g.slotsMutex);
    if (!g.open.load(std::memory_order_relaxed) || g.pending >= kQ4LogSlots) return;
    g.slots[g.pending++] = line;
}

void ToFile(const char* line) {
    if (!g.file) return;
    if (Q4File_GetSize(g.path) >= kQ4LogRotateBytes) {
        Q4File_Close(g.file);
        Q4File_Delete(g.oldPath);
        Q4File_Rename(g.path, g.oldPath);
        g.file = Q4File_OpenAppend(g.path);
        if (!g.file) return;
    }
    std::fputs(line, g.file);
    std::fputc('\n', g.file);
    std::fflush(g.file);
}

// The lines leave the slots under the slot mutex and are written outside it,
// so a caller queueing a line never waits for the disk.
void Pass() {
    std::lock_guard<std::mutex> write(g.writeMutex);
    Line lines[kQ4LogSlots];
    u32 n;
    {
        std::lock_guard<std::mutex> lock(g.slotsMutex);
        n = g.pending;
        std::memcpy(lines, g.slots, n * sizeof(Line));
        g.pending = 0;
    }
    for (u32 k = 0; k < n; ++k) {
        if (g.flags & kQ4LogFile) ToFile(lines[k].text);
        if (g.flags & kQ4LogSyslog) syslog(LOG_INFO, "%s", lines[k].text);
    }
}

// Passes every period of the platform clock (a test's hand-advanced clock
// moves it only when the test does); a stop request wakes it at once, and
// its last pass writes what was queued before the close.
void Run() {
    constexpr u64 kPeriodNs = u64{kQ4LogPeriodMs} * 1000000u;
    // A clock that stands still (a test's, a driven board's) is looked at
    // again after this much host time, never in a busy loop.
    constexpr u64 kLookAgainNs = 10u * 1000000u;
    u64 last = Clock_MonotonicNs();
    std::unique_lock<std::mutex> lock(g.slotsMutex);
    while (g.threadState.load() == kQ4LogRunning) {
        const u64 since = Clock_MonotonicNs() - last;
        if (since < kPeriodNs) {
            const u64 wait = std::max(kPeriodNs - since, kLookAgainNs);
            g.wake.wait_for(lock, std::chrono::nanoseconds(wait),
                            [] { return g.threadState.load() != kQ4LogRunning; });
            continue;
        }
        last += since;
        lock.unlock();
        Pass();
        lock.lock();
    }
    lock.unlock();
    Pass();
    g.threadState.store(kQ4LogStopped);
}

void CloseOutputs() {
    std::lock_guard<std::mutex> write(g.writeMutex);
    if (g.flags & kQ4LogSyslog) closelog();
    Q4File_Close(g.file);
    g.file = nullptr;
}

}  // namespace

int Q4LOG_Open(u32 flags) {
    if (g.open.load()) return 0;
    g.flags = flags;
    g.pending = 0;
    g.file = nullptr;
    g.path[0] = g.oldPath[0] = 0;
    if (flags & kQ4LogFile) {
        if (Q4_GetFullPath(kQ4LogFileName, g.path) && Q4_GetFullPath(kQ4LogOldFileName, g.oldPath))
            g.file = Q4File_OpenAppend(g.path);
    }
    // Without the console option: a line the system logger cannot take must
    // not end up on the host's console.
    if (flags & kQ4LogSyslog) openlog("Q4LOG", LOG_PID | LOG_NDELAY, LOG_LOCAL7);
    g.threadState.store(kQ4LogRunning);
    try {
        g.thread = new std::thread(Run);
    } catch (const std::system_error&) {
        g.threadState.store(kQ4LogStopped);
        CloseOutputs();
        return 0;
    }
    g.owner = getpid();
    g.open.store(true, std::memory_order_release);
    return 1;
}

void Q4LOG_Close() {
    if (!g.open.load(std::memory_order_acquire)) return;
    {
        std::lock_guard<std::mutex> lock(g.slotsMutex);
        g.open.store(false);
        g.threadState.store(kQ4LogStopRequested);
    }
    g.wake.notify_all();
    // A forked child has no log thread: it only forgets the parent's.
    if (g.owner == getpid()) {
        g.thread->join();
        delete g.thread;
        CloseOutputs();
    }
    g.thread = nullptr;
    g.threadState.store(kQ4LogStopped);
}

void Q4LOG_Trace(const char* text) { Queue(kTrace, text); }
void Q4LOG_Warn(const char* text) { Queue(kWarn, text); }
void Q4LOG_Err(const char* text) { Queue(kErr, text); }

void Q4LOG_Flush() {
    if (g.open.load(std::memory_order_acquire)) Pass();
}

u32 Q4LOG_Pending() {
    std::lock_guard<std::mutex> lock(g.slotsMutex);
    return g.pending;
}

int Q4LOG_ThreadState() { return g.threadState.load(); }
