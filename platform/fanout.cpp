#include "platform/fanout.h"

#include <atomic>
#include <thread>

namespace {

// Two helpers: with the calling thread a batch runs three ways. More took
// the cores the peers run on and lengthened the slowest answers. A helper
// sleeps between batches: woken, it joins a batch the calling thread has
// already begun, and spinning for the next batch instead cost the peers
// their cores without making the answers faster.
constexpr u32 kHelpers = 2;

// The batch number in the high half, the next job to take in the low half.
// Jobs are taken one at a time by whichever thread comes first, so a helper
// the system has not scheduled holds up at most the one job it took, never a
// share of the batch. kClosed in the low half: the batch is being set up or
// is over, nothing to take.
constexpr u64 kClosed = 0xFFFFFFFFull;
inline u64 Word(u32 number, u64 next) { return (static_cast<u64>(number) << 32) | next; }

struct State {
    std::atomic<u64> word{Word(0, kClosed)};
    std::atomic<u32> done{0};
    std::atomic<u32> sleeping{0};
    // Written only while the word is closed and every job taken is done. A
    // helper late from the batch before may still read the count, in vain:
    // the word it would take a job with has changed.
    std::atomic<u32> count{0};
    void (*job)(void*, u32) = nullptr;
    void* context = nullptr;
    u32 number = 0;
    u32 started = 0;  // helpers running
};
// Never destroyed: the helpers wait on it until the process ends.
State& g = *new State;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Takes and runs jobs of the batch the word names until none is left.
void TakeJobs(u64 word) {
    for (;;) {
        const u64 next = word & kClosed;
        if (next == kClosed || next >= g.count.load(std::memory_order_relaxed)) return;
        // Taken only while the word still names this batch and this job:
        // the batch's fields are then those it was set up with.
        if (!g.word.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            continue;
        g.job(g.context, static_cast<u32>(next));
        g.done.fetch_add(1, std::memory_order_release);
        word = g.word.load(std::memory_order_acquire);
    }
}

void HelperLoop() {
    u32 last = 0;  // the batch number last worked on
    for (;;) {
        // Counted before the look, so that a batch set up meanwhile is
        // either seen here or wakes the wait.
        g.sleeping.fetch_add(1);
        u64 word = g.word.load();
        while (static_cast<u32>(word >> 32) == last || (word & kClosed) == kClosed) {
            g.word.wait(word);
            word = g.word.load();
        }
        g.sleeping.fetch_sub(1);
        last = static_cast<u32>(word >> 32);
        TakeJobs(word);
    }
}

// Asked once: the count of cores is read from a file.
u32 Available() {
    static const u32 helpers = [] {
        const unsigned cores = std::thread::hardware_concurrency();
        return cores <= 1 ? 0u : (cores - 1 < kHelpers ? cores - 1 : kHelpers);
    }();
    return helpers;
}

}  // namespace

u32 Fanout_Threads() { return 1 + Available(); }

void Fanout_Run(u32 count, void (*job)(void*, u32), void* context) {
    if (count < Fanout_MinBatch || Available() == 0) {
        for (u32 i = 0; i < count; ++i) job(context, i);
        return;
    }
    const u32 helpers = Available();
    while (g.started < helpers) {
        std::thread(HelperLoop).detach();
        ++g.started;
    }
    // Number 0 is never used: it is what a helper has worked on at its start.
    if (++g.number == 0) ++g.number;
    g.word.store(Word(g.number, kClosed));
    g.count.store(count, std::memory_order_relaxed);
    g.job = job;
    g.context = context;
    g.done.store(0, std::memory_order_relaxed);
    const u64 open = Word(g.number, 0);
    g.word.store(open);
    if (g.sleeping.load() > 0) g.word.notify_all();
    TakeJobs(open);
    // Every job is taken: wait for those a helper is still running.
    while (g.done.load(std::memory_order_acquire) != count) Pause();
    g.word.store(Word(g.number, kClosed));
}
