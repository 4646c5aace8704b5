// Batches spread over the calling thread and the helpers: every job once,
// batch after batch, and the helpers really take part.
#include "platform/fanout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Record {
    std::vector<std::atomic<int>> runs;
    explicit Record(u32 count) : runs(count) {}
};

void Note(void* context, u32 i) { static_cast<Record*>(context)->runs[i].fetch_add(1); }

// Jobs that each wait (a bounded while) until jobs have run on two threads.
struct Meeting {
    std::mutex lock;
    std::set<std::thread::id> threads;
    bool Met() {
        std::lock_guard<std::mutex> hold(lock);
        return threads.size() >= 2;
    }
};

void Meet(void* context, u32) {
    Meeting& m = *static_cast<Meeting*>(context);
    {
        std::lock_guard<std::mutex> hold(m.lock);
        m.threads.insert(std::this_thread::get_id());
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m.Met() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

TEST(Fanout, EveryJobRunsOnceBatchAfterBatch) {
    for (u32 count : {0u, 1u, Fanout_MinBatch - 1, Fanout_MinBatch, 5u, 64u, 1000u}) {
        SCOPED_TRACE(count);
        // Later rounds find the helpers ready, then asleep (they sleep a
        // short while after a batch), not starting.
        for (int round = 0; round < 3; ++round) {
            if (round == 2) usleep(5000);
            Record r(count);
            Fanout_Run(count, Note, &r);
            for (u32 i = 0; i < count; ++i) ASSERT_EQ(r.runs[i].load(), 1) << "job " << i;
        }
    }
    // The helpers take part, awake or woken from their sleep.
    if (Fanout_Threads() > 1)
        for (int round = 0; round < 2; ++round) {
            if (round == 1) usleep(5000);
            Meeting m;
            Fanout_Run(Fanout_MinBatch, Meet, &m);
            EXPECT_TRUE(m.Met()) << "round " << round;
        }
    // Many small batches back to back: none is lost or run twice while a
    // helper is still leaving the one before.
    std::atomic<u64> sum{0};
    for (int batch = 0; batch < 5000; ++batch)
        Fanout_Run(8, [](void* context, u32 i) { static_cast<std::atomic<u64>*>(context)->fetch_add(i + 1); }, &sum);
    EXPECT_EQ(sum.load(), 5000u * 36u);
}

}  // namespace
