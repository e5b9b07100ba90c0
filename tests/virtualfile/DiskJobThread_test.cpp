// The disk job thread runs every job it was given, in order, even when its
// owner goes first, and makes the poster wait while more bytes are queued
// than its limit.

#include "virtualfile/DiskJobThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "netcore/Poller.h"
#include "support/LoopRunner.h"
#include "support/ThreadGate.h"

namespace {

const auto WAIT_LIMIT = std::chrono::seconds(10);

struct Record {
    std::mutex mutex;
    std::vector<int> worked;
    std::vector<int> done;
};

} // namespace

TEST(DiskJobThreadTest, EveryJobRunsInOrderAndNoneIsDroppedWhenTheOwnerGoes) {
    Poller poller;
    auto record = std::make_shared<Record>();
    auto gate = std::make_shared<ThreadGate>();
    {
        DiskJobThread jobs(poller, 0);
        for (int i = 0; i < 5; ++i) {
            auto work = [record, gate, i] {
                if (i == 0)
                    gate->pass();
                std::lock_guard<std::mutex> lock(record->mutex);
                record->worked.push_back(i);
            };
            auto done = [record, i] { record->done.push_back(i); };
            ASSERT_TRUE(jobs.post(work, done));
        }
        ASSERT_TRUE(gate->waitArrived(1));
        EXPECT_EQ(jobs.pending(), 5u);
        // Three of them come back to the loop before the owner goes.
        gate->release();
        ASSERT_TRUE(pumpUntil(poller, [record] { return record->done.size() >= 3; }, WAIT_LIMIT));
    }
    std::lock_guard<std::mutex> lock(record->mutex);
    EXPECT_EQ(record->worked, (std::vector<int>{0, 1, 2, 3, 4}));
    // Dones that had not reached the loop are dropped with the owner.
    const size_t delivered = record->done.size();
    pumpUntil(poller, [] { return false; }, std::chrono::milliseconds(0));
    EXPECT_EQ(record->done.size(), delivered);
    for (size_t i = 0; i < delivered; ++i)
        EXPECT_EQ(record->done[i], static_cast<int>(i));
}

TEST(DiskJobThreadTest, PosterWaitsWhileMoreThanTheLimitIsQueued) {
    Poller poller;
    auto gate = std::make_shared<ThreadGate>();
    DiskJobThread jobs(poller, 100);
    ASSERT_TRUE(jobs.post([gate] { gate->pass(); }, nullptr, 150));
    ASSERT_TRUE(gate->waitArrived(1));
    // 150 bytes queued, over the limit: the next post waits for the disk.
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        jobs.post([] {}, nullptr, 10);
        posted = true;
    });
    EXPECT_FALSE(posted.load());
    gate->release();
    poster.join();
    EXPECT_TRUE(posted.load());
    jobs.waitIdle();
    EXPECT_TRUE(pumpUntil(poller, [&] { return jobs.pending() == 0; }, WAIT_LIMIT));
}
