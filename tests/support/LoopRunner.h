#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "netcore/Poller.h"

// Drives a Poller for a test.
//
// LoopRunner runs the loop on a thread of its own and lets the test run code
// on that thread (call) or wait until a predicate, evaluated on that thread,
// holds (waitFor). A keep-alive timer keeps an otherwise empty loop running
// until stop() or the destructor, which exit the loop and join the thread.
// Everything the loop's handlers touch should be read through call/waitFor.
//
// pumpUntil runs the loop on the calling thread instead, until a predicate
// holds or the deadline passes.
class LoopRunner {
public:
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{10000};

    explicit LoopRunner(Poller& aPoller);
    ~LoopRunner();

    LoopRunner(const LoopRunner&) = delete;
    LoopRunner& operator=(const LoopRunner&) = delete;

    void start();
    // Exits the loop and joins its thread; true when the loop ended in time.
    bool stop(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // Runs fn on the loop's thread and waits for it; false when it did not
    // run within the time-out (the loop is stuck or has ended).
    bool call(std::function<void()> fn, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // Evaluates pred on the loop's thread until it holds or the time-out
    // passes; returns its last value.
    bool waitFor(std::function<bool()> pred, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // True once Run has returned (whatever ended it).
    bool loopEnded() const;
    std::thread::id loopThreadId() const { return loopThread.get_id(); }

    Poller& poller() { return loop; }

private:
    struct Done;

    static void keepAlive(evutil_socket_t, short, void*) {}

    Poller& loop;
    event* keepAliveTimer = nullptr;
    std::thread loopThread;
    std::shared_ptr<Done> ended;
};

bool pumpUntil(Poller& poller, std::function<bool()> pred,
               std::chrono::milliseconds timeout = LoopRunner::DEFAULT_TIMEOUT);
