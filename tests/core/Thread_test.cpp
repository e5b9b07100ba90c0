/*
 * Tests Thread's start and join, and the re-entrant CriticalSection. GatedThread's run blocks on a
 * condition variable until open is called. Under one mutex it counts runs started, running now,
 * most running at once, and finished, so a test can hold a run in progress and observe what start
 * and join do meanwhile. Every blocking wait is bounded by TIMEOUT through finishesInTime or
 * wait_for, so a hang shows as a failure instead of a stalled test.
 */
#include "Thread.h"

#include "CriticalSection.h"
#include "LockBase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Any bounded wait here that runs out counts as a failure.
constexpr auto TIMEOUT = std::chrono::seconds(10);

// A thread whose run() blocks until the test opens the gate, and which
// records how many of its runs overlapped.
class GatedThread : public Thread {
public:
    // The gate is set under the mutex before notifying, so a run checking its predicate cannot
    // miss it. It is never closed again, so every later run passes straight through.
    void open() {
        std::lock_guard<std::mutex> lock(m);
        gateOpen = true;
        cv.notify_all();
    }

    // Returns false if fewer than count runs have started within TIMEOUT. It wakes on run's
    // notification through the shared condition variable.
    bool waitUntilRunning(int count) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, TIMEOUT, [&] { return started >= count; });
    }

    int finishedRuns() {
        std::lock_guard<std::mutex> lock(m);
        return finished;
    }

    int mostAtOnce() {
        std::lock_guard<std::mutex> lock(m);
        return maxRunning;
    }

protected:
    // started and running rise before the notify, so waitUntilRunning sees this run. The wait
    // releases the mutex while blocked, letting the other methods read the counters. Two
    // overlapping runs would push maxRunning to 2.
    void run() override {
        std::unique_lock<std::mutex> lock(m);
        ++started;
        maxRunning = std::max(maxRunning, ++running);
        cv.notify_all();
        cv.wait(lock, [this] { return gateOpen; });
        --running;
        ++finished;
    }

private:
    std::mutex m;
    std::condition_variable cv;
    bool gateOpen = false;
    int started = 0;
    int running = 0;
    int maxRunning = 0;
    int finished = 0;
};

template <class F>
bool finishesInTime(std::future<F>& future) {
    return future.wait_for(TIMEOUT) == std::future_status::ready;
}

} // namespace

// join must return at once when nothing was started, and again when the run has already ended.
// Exactly one run happens.
TEST(ThreadTest, JoinWithoutRunningThreadReturnsAtOnce) {
    GatedThread neverStarted;
    neverStarted.join();

    GatedThread thread;
    thread.open();
    thread.start();
    thread.join();
    thread.join();
    EXPECT_EQ(thread.finishedRuns(), 1);
}

// Each joiner reads finishedRuns right after join returns. A value of 1 in both proves neither
// returned before run finished.
TEST(ThreadTest, TwoJoinersBothReturnOnlyAfterTheThreadEnded) {
    GatedThread thread;
    thread.start();
    ASSERT_TRUE(thread.waitUntilRunning(1));

    auto joinAndReport = [&thread] {
        thread.join();
        return thread.finishedRuns();
    };
    auto first = std::async(std::launch::async, joinAndReport);
    auto second = std::async(std::launch::async, joinAndReport);
    // A zero-length wait only samples the state. While the gate is closed, the first joiner must
    // still be blocked.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    thread.open();
    ASSERT_TRUE(finishesInTime(first));
    ASSERT_TRUE(finishesInTime(second));
    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(second.get(), 1);
}

// start is called while the first run is blocked, so it must wait for that run to end before
// launching another. The open gate then lets the second run finish. A peak of 1 shows the two runs
// never overlapped.
TEST(ThreadTest, StartWaitsForThePreviousRunToEnd) {
    GatedThread thread;
    thread.start();
    ASSERT_TRUE(thread.waitUntilRunning(1));

    auto restart = std::async(std::launch::async, [&thread] { thread.start(); });
    thread.open();
    ASSERT_TRUE(finishesInTime(restart));
    thread.join();

    EXPECT_EQ(thread.finishedRuns(), 2);
    EXPECT_EQ(thread.mostAtOnce(), 1);
}

TEST(CriticalSectionTest, OwnerMayEnterAgain) {
    CriticalSection section;
    // The same thread takes the section twice; a non-re-entrant lock would deadlock here and time
    // out.
    auto nested = std::async(std::launch::async, [&section] {
        LockBase<CriticalSection> outer(section);
        LockBase<CriticalSection> inner(section);
    });
    ASSERT_TRUE(finishesInTime(nested));

    // Left as often as entered: another thread can take it now.
    auto other = std::async(std::launch::async, [&section] { LockBase<CriticalSection> lock(section); });
    // Succeeds only if leaving the inner and outer locks released both levels.
    ASSERT_TRUE(finishesInTime(other));
}

TEST(CriticalSectionTest, ExcludesOtherThreads) {
    CriticalSection section;
    long counter = 0;
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 20000;

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // Each round takes the section twice, so re-entry is exercised under contention too.
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                LockBase<CriticalSection> lock(section);
                LockBase<CriticalSection> nested(section);
                // Reading and writing in two steps would lose increments if two threads were
                // inside together. The total is then 4 × 20000 = 80000 only with full exclusion.
                long seen = counter;
                counter = seen + 1;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, THREADS * ROUNDS);
}
