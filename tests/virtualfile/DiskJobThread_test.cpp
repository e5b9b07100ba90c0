// The disk job thread runs every job it was given, in order, brings every
// done back to the loop exactly once (also those still out when its owner
// drains it), and never makes the poster wait for the disk.

#include "virtualfile/DiskJobThread.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "netcore/Poller.h"
#include "support/LoopRunner.h"
#include "support/ThreadGate.h"
#include "virtualfile/InlineDiskExecutor.h"

namespace {

const auto WAIT_LIMIT = std::chrono::seconds(10);

struct Record {
    std::mutex mutex;
    std::vector<int> worked;
    std::vector<int> done;
};

} // namespace

TEST(DiskJobThreadTest, EveryJobRunsInOrderAndEveryDoneComesBackOnce) {
    Poller poller;
    auto record = std::make_shared<Record>();
    auto gate = std::make_shared<ThreadGate>();
    {
        DiskJobThread jobs(poller);
        for (int i = 0; i < 5; ++i) {
            auto work = [record, gate, i] {
                if (i == 3)
                    gate->pass();
                std::lock_guard<std::mutex> lock(record->mutex);
                record->worked.push_back(i);
            };
            jobs.post(work, [record, i] { record->done.push_back(i); });
        }
        // Three come back to the loop while the fourth is held.
        ASSERT_TRUE(gate->waitArrived(1));
        ASSERT_TRUE(pumpUntil(poller, [record] { return record->done.size() == 3; }, WAIT_LIMIT));
        EXPECT_EQ(jobs.pending(), 2u);
        gate->release();
        // The owner goes before the loop has run the rest: its drain runs
        // their dones, on this thread.
    }
    EXPECT_EQ(record->worked, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(record->done, (std::vector<int>{0, 1, 2, 3, 4}));
    // A delivery still queued on the loop finds nothing more to run.
    pumpUntil(poller, [] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(record->done.size(), 5u);
}

TEST(DiskJobThreadTest, PostNeverWaitsWhileTheDiskHoldsTheJobsAhead) {
    Poller poller;
    auto gate = std::make_shared<ThreadGate>();
    DiskJobThread jobs(poller);
    const uint64_t MiB = 1024 * 1024;
    jobs.post([gate] { gate->pass(); }, nullptr, 256 * MiB);
    ASSERT_TRUE(gate->waitArrived(1));
    // The job thread is held inside a job: a poster that waited for it
    // would never get past these posts. They run on a thread of their own
    // (the loop's stand-in) so that a post that blocks fails the test
    // instead of hanging it; the gate is opened on every way out.
    std::promise<void> posted;
    std::future<void> allPosted = posted.get_future();
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i)
            jobs.post([] {}, nullptr, 64 * MiB);
        posted.set_value();
    });
    const bool returned = allPosted.wait_for(WAIT_LIMIT) == std::future_status::ready;
    if (!returned)
        gate->release();
    poster.join();
    ASSERT_TRUE(returned) << "post waited for the job thread";
    EXPECT_EQ(jobs.queuedBytes(), (256 + 100 * 64) * MiB);
    EXPECT_EQ(jobs.pending(), 101u);
    gate->release();
    EXPECT_TRUE(pumpUntil(poller, [&] { return jobs.pending() == 0; }, WAIT_LIMIT));
    EXPECT_EQ(jobs.queuedBytes(), 0u);
}

TEST(DiskJobThreadTest, DonesPostedFromDonesAreDrainedToo) {
    Poller poller;
    std::vector<int> done;
    {
        DiskJobThread jobs(poller);
        jobs.post([] {}, [&] {
            done.push_back(1);
            jobs.post([] {}, [&] { done.push_back(2); });
        });
        jobs.drain();
        EXPECT_EQ(jobs.pending(), 0u);
    }
    EXPECT_EQ(done, (std::vector<int>{1, 2}));
}

TEST(DiskJobThreadTest, InlineExecutorRunsWorkThenDoneAtOnce) {
    InlineDiskExecutor jobs;
    std::vector<int> steps;
    jobs.post([&] { steps.push_back(1); }, [&] { steps.push_back(2); }, 10);
    EXPECT_EQ(steps, (std::vector<int>{1, 2}));
    EXPECT_EQ(jobs.pending(), 0u);
    EXPECT_EQ(jobs.queuedBytes(), 0u);
}
