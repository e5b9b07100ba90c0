/*
 * Tests LookupThread, which runs posted work off the Poller's thread and delivers each result back
 * on that loop thread. Each test drives a real loop through LoopRunner and creates, uses and
 * destroys the LookupThread inside runner.call, and a shared Gate holds a look-up in the middle of
 * its work. Together they check delivery order, that a hanging look-up holds up only the jobs
 * queued behind it, cancellation, and that destruction does not wait for a hung look-up.
 */
#include "netcore/LookupThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netcore/Poller.h"
#include "support/LoopRunner.h"

namespace {

using namespace std::chrono_literals;

// A generous limit for every wait, so a broken case fails instead of hanging the run.
const std::chrono::seconds WAIT{20};

// A look-up the test lets finish when it wants; shared with the work, which
// may outlive the test's LookupThread.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    // Raised on entry to pass, so the test can tell the look-up is now held before checking
    // anything else.
    std::atomic<int> entered{0};

    void pass() {
        ++entered;
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
    // Set under the lock and notified after it; a pass that has not started waiting yet still sees
    // open through the wait predicate.
    void openUp() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

TEST(LookupThreadTest, ResultsComeBackOnTheLoopThreadInOrder) {
    Poller poller;
    LoopRunner runner(poller);
    runner.start();
    std::unique_ptr<LookupThread> lookups;
    std::vector<int> delivered; // loop thread
    bool offLoop = true;        // every work ran off the loop thread
    ASSERT_TRUE(runner.call([&] {
        lookups = std::make_unique<LookupThread>(poller);
        const std::thread::id loopThread = std::this_thread::get_id();
        for (int i = 0; i < 5; ++i) {
            // Shared so the work, on the look-up thread, and the delivery, on the loop, see the
            // same int.
            auto result = std::make_shared<int>(0);
            lookups->post(
                [result, i, loopThread, &offLoop] {
                    if (std::this_thread::get_id() == loopThread)
                        offLoop = false;
                    *result = i * 10;
                },
                [result, &delivered, loopThread] {
                    EXPECT_EQ(std::this_thread::get_id(), loopThread);
                    delivered.push_back(*result);
                });
        }
    }));
    ASSERT_TRUE(runner.waitFor([&] { return delivered.size() == 5; }, WAIT));
    // Job i yields i * 10, and delivery keeps post order: 0, 10, 20, 30, 40.
    EXPECT_EQ(delivered, (std::vector<int>{0, 10, 20, 30, 40}));
    EXPECT_TRUE(runner.call([&] { EXPECT_EQ(lookups->pending(), 0u); }));
    EXPECT_TRUE(offLoop);
    // Reset on the loop thread, where it was created.
    runner.call([&] { lookups.reset(); });
}

// While a look-up hangs the loop keeps serving; a cancelled job's result,
// and one queued behind the hanging look-up, never arrive.
TEST(LookupThreadTest, AHangingLookUpHoldsUpOnlyTheJobsBehindIt) {
    Poller poller;
    LoopRunner runner(poller);
    runner.start();
    auto gate = std::make_shared<Gate>();
    std::unique_ptr<LookupThread> lookups;
    int done = 0;
    LookupThread::Id cancelled = 0;
    ASSERT_TRUE(runner.call([&] {
        lookups = std::make_unique<LookupThread>(poller);
        // Delivery values 1, 100 and 10 make the total show which callbacks ran; this first job
        // blocks in the gate, so the other two wait behind it.
        lookups->post([gate] { gate->pass(); }, [&done] { done += 1; });
        cancelled = lookups->post([] {}, [&done] { done += 100; });
        lookups->post([] {}, [&done] { done += 10; });
    }));
    ASSERT_TRUE(runner.waitFor([&] { return gate->entered == 1; }, WAIT));
    // Ten round trips through the loop show it keeps running tasks while the look-up hangs.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(runner.call([] {}, WAIT)) << "the loop stopped answering";
    EXPECT_TRUE(runner.call([&] {
        EXPECT_EQ(done, 0);
        lookups->cancel(cancelled);
        // Two jobs remain after the cancel: the hanging one and the last one.
        EXPECT_EQ(lookups->pending(), 2u);
    }));
    gate->openUp();
    // 11 = 1 + 10: the held job and the one behind it delivered, the cancelled job's 100 never.
    ASSERT_TRUE(runner.waitFor([&] { return done == 11; }, WAIT));
    runner.call([&] { lookups.reset(); });
}

// The owner goes while its look-up hangs: the destructor does not wait for
// it, and the result that comes later reaches nobody.
TEST(LookupThreadTest, DestroyingWhileALookUpHangsLeavesItBehind) {
    Poller poller;
    LoopRunner runner(poller);
    runner.start();
    auto gate = std::make_shared<Gate>();
    auto lookups = std::make_unique<LookupThread>(poller);
    bool delivered = false;
    // Set by the work itself, because no delivery is expected to report that it finished.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(runner.call([&] {
        lookups->post(
            [gate, finished] {
                gate->pass();
                *finished = true;
            },
            [&delivered] { delivered = true; });
    }));
    ASSERT_TRUE(runner.waitFor([&] { return gate->entered == 1; }, WAIT));

    // The reset runs on the loop from a separate thread, so a destructor that waited for the held
    // look-up would only leave this future unready instead of blocking the test.
    std::future<void> destroyed =
        std::async(std::launch::async, [&] { runner.call([&] { lookups.reset(); }, WAIT); });
    EXPECT_EQ(destroyed.wait_for(WAIT), std::future_status::ready) << "the destructor waited for the look-up";
    gate->openUp();
    // Wait until the abandoned work has really finished before checking that no result arrived.
    ASSERT_TRUE(runner.waitFor([&] { return finished->load(); }, WAIT));
    // Anything the thread posted would run at the next pass.
    ASSERT_TRUE(runner.call([] {}));
    ASSERT_TRUE(runner.call([] {}));
    // The result callback of the destroyed LookupThread never runs.
    EXPECT_TRUE(runner.call([&] { EXPECT_FALSE(delivered); }));
}

} // namespace
