// The hash pool runs jobs side by side on its threads and brings every
// done back to the loop exactly once, also those its owner drains.

#include "virtualfile/DiskJobPool.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "netcore/Poller.h"
#include "support/LoopRunner.h"
#include "support/ThreadGate.h"

namespace {

const auto WAIT_LIMIT = std::chrono::seconds(10);

} // namespace

TEST(DiskJobPoolTest, JobsRunSideBySideAndEveryDoneComesBackOnce) {
    Poller poller;
    auto gate = std::make_shared<ThreadGate>();
    std::multiset<int> done;
    {
        DiskJobPool pool(poller, 3);
        ASSERT_EQ(3u, pool.threadCount());
        for (int i = 0; i < 3; ++i)
            pool.post([gate] { gate->pass(); }, [&done, i] { done.insert(i); }, 1024);
        // All three wait at the gate at once: one thread each.
        const bool sideBySide = gate->waitArrived(3);
        gate->release();
        ASSERT_TRUE(sideBySide) << "jobs ran one after another";
        ASSERT_TRUE(pumpUntil(poller, [&] { return done.size() == 3; }, WAIT_LIMIT));
        EXPECT_EQ(0u, pool.pending());
        EXPECT_EQ(0u, pool.queuedBytes());
        // The owner goes with these still out: its drain runs their dones.
        for (int i = 3; i < 8; ++i)
            pool.post([] {}, [&done, i] { done.insert(i); }, 1024);
    }
    EXPECT_EQ((std::multiset<int>{0, 1, 2, 3, 4, 5, 6, 7}), done);
    pumpUntil(poller, [] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(8u, done.size());
}
