/*
 * Runs a Poller either on a thread of its own or on the caller's. start() launches the thread,
 * which sets the shared Done flag when Run returns or throws; stop() exits the loop, waits on that
 * flag and joins. call and waitFor pass work through callOnLoop, and pumpUntil runs the loop
 * inline with two timers that point at its stack frame.
 */
#include "support/LoopRunner.h"

#include "support/CallOnLoop.h"

// A completion flag that can outlive the object waiting on it.
struct LoopRunner::Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;

    void set() {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    }
    bool waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [this] { return done; });
    }
    bool isSet() {
        std::lock_guard<std::mutex> lock(mutex);
        return done;
    }
};

LoopRunner::LoopRunner(Poller& aPoller) : loop(aPoller), ended(std::make_shared<Done>()) {}

LoopRunner::~LoopRunner() {
    stop();
}

void LoopRunner::start() {
    // A one-hour timer that does nothing keeps Run from returning for want of events before the
    // test posts any.
    keepAliveTimer = loop.timerAdd(timeval{3600, 0}, &LoopRunner::keepAlive, nullptr);
    std::shared_ptr<Done> flag = ended;
    loopThread = std::thread([this, flag] {
        try {
            // An exception from Run is swallowed so that the flag is still set and stop() does not
            // wait out its time-out.
            loop.Run();
        } catch (...) {
        }
        flag->set();
    });
}

bool LoopRunner::stop(std::chrono::milliseconds timeout) {
    if (!loopThread.joinable())
        return true;
    loop.Exit(nullptr);
    bool inTime = ended->waitFor(timeout);
    if (!inTime)
        std::terminate(); // a stuck loop cannot be joined; fail loudly
    loopThread.join();
    loop.timerDel(keepAliveTimer);
    keepAliveTimer = nullptr;
    return inTime;
}

bool LoopRunner::call(std::function<void()> fn, std::chrono::milliseconds timeout) {
    return callOnLoop(loop, std::move(fn), timeout);
}

bool LoopRunner::waitFor(std::function<bool()> pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool holds = false;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Each probe may take only the time left; one that cannot run in time ends the wait with
        // the last value seen.
        if (left.count() <= 0 || !call([&] { holds = pred(); }, left))
            return holds;
        if (holds)
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(500)); // poll interval, not a wait for time to pass
    }
}

bool LoopRunner::loopEnded() const {
    return ended->isSet();
}

namespace {

struct Pump {
    Poller* poller;
    std::function<bool()> pred;
    bool holds = false;
};

void checkPump(evutil_socket_t, short, void* arg) {
    auto* pump = static_cast<Pump*>(arg);
    pump->holds = pump->pred();
    if (pump->holds)
        pump->poller->Break();
}

void pumpDeadline(evutil_socket_t, short, void* arg) {
    static_cast<Pump*>(arg)->poller->Break();
}

} // namespace

bool pumpUntil(Poller& poller, std::function<bool()> pred, std::chrono::milliseconds timeout) {
    Pump pump{&poller, std::move(pred)};
    if (pump.pred())
        return true;
    // Checks the predicate every millisecond from inside the loop and breaks Run once it holds.
    event* check = poller.timerAdd(timeval{0, 1000}, &checkPump, &pump);
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    // The time-out is split into seconds and microseconds: 2500 ms is 2500000 µs, so timeval{2,
    // 500000}.
    event* deadline = poller.timeoutAdd(timeval{usec / 1000000, static_cast<suseconds_t>(usec % 1000000)}, &pumpDeadline, &pump);
    // The timers point at this frame; they go even when Run throws.
    struct Cleanup {
        Poller& poller;
        event* check;
        event* deadline;
        ~Cleanup() {
            poller.timerDel(check);
            poller.timeoutDel(deadline);
        }
    } cleanup{poller, check, deadline};
    poller.Run();
    // A last check, since the deadline may have broken the loop just as the predicate came to
    // hold.
    return pump.holds || pump.pred();
}
