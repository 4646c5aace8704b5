#include "platform/fanout.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Two helpers: with the calling thread a batch runs three ways. More took
// the cores the peers run on and lengthened the slowest answers.
constexpr u32 kHelpers = 2;
// How long a helper stays ready after a batch before it sleeps.
constexpr auto kReady = std::chrono::microseconds(300);

struct Helper {
    std::atomic<u32> asked{0};  // the batch number the helper is to run
    std::atomic<u32> done{0};   // the last batch number it ran
    std::atomic<bool> sleeping{false};
};

struct Batch {
    u32 count = 0;
    void (*job)(void*, u32) = nullptr;
    void* context = nullptr;
    u32 threads = 1;
};

struct State {
    Helper helpers[kHelpers];
    Batch batch;  // written only while every helper is done with the last one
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

void RunShare(const Batch& b, u32 thread) {
    for (u32 i = thread; i < b.count; i += b.threads) b.job(b.context, i);
}

void HelperLoop(u32 index) {
    Helper& h = g.helpers[index];
    u32 last = h.done.load();
    for (;;) {
        u32 asked = h.asked.load(std::memory_order_acquire);
        if (asked == last) {
            const auto until = std::chrono::steady_clock::now() + kReady;
            while ((asked = h.asked.load(std::memory_order_acquire)) == last &&
                   std::chrono::steady_clock::now() < until)
                Pause();
            if (asked == last) {
                // Said before the last look, so that a batch asked meanwhile
                // is either seen here or wakes the wait.
                h.sleeping.store(true);
                if (h.asked.load() == last) h.asked.wait(last);
                h.sleeping.store(false);
                continue;
            }
        }
        RunShare(g.batch, index + 1);
        last = asked;
        h.done.store(asked, std::memory_order_release);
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
        std::thread(HelperLoop, g.started).detach();
        ++g.started;
    }
    g.batch = Batch{count, job, context, helpers + 1};
    const u32 number = ++g.number;
    for (u32 k = 0; k < helpers; ++k) {
        Helper& h = g.helpers[k];
        h.asked.store(number);
        if (h.sleeping.load()) h.asked.notify_one();
    }
    RunShare(g.batch, 0);
    for (u32 k = 0; k < helpers; ++k)
        while (g.helpers[k].done.load(std::memory_order_acquire) != number) Pause();
}
