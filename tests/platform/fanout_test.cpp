// Batches spread over the calling thread and the helpers: every job once,
// batch after batch, and the helpers really take part.
#include "platform/fanout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Record {
    std::vector<std::atomic<int>> runs;
    std::vector<std::thread::id> where;
    explicit Record(u32 count) : runs(count), where(count) {}
};

void Note(void* context, u32 i) {
    Record& r = *static_cast<Record*>(context);
    r.runs[i].fetch_add(1);
    r.where[i] = std::this_thread::get_id();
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
            if (count < Fanout_MinBatch) {
                for (u32 i = 0; i < count; ++i) EXPECT_EQ(r.where[i], std::this_thread::get_id());
            } else if (Fanout_Threads() > 1) {
                EXPECT_NE(r.where[1], std::this_thread::get_id()) << "a helper runs its share";
            }
        }
    }
    // Many small batches back to back: none is lost or run twice while a
    // helper is still leaving the one before.
    std::atomic<u64> sum{0};
    for (int batch = 0; batch < 5000; ++batch)
        Fanout_Run(8, [](void* context, u32 i) { static_cast<std::atomic<u64>*>(context)->fetch_add(i + 1); }, &sum);
    EXPECT_EQ(sum.load(), 5000u * 36u);
}

}  // namespace
