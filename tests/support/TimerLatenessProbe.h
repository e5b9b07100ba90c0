#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

class Poller;

// How late a loop runs its timers, measured the way the engine's throttles
// meet it: a chain of one-shot time-outs of one period, each armed from
// where the one before ended (as a throttled connection arms its wait for
// credit), on the loop's own time. A throttle's wait ends in an event of
// the next turn of the loop (the connection's write event, the bytes the
// download tick's requests leave in a buffer), so each firing asks for one
// more turn, and its lateness is how far past its due time the loop's time
// was then: the time a throttle waiting on that timer loses.
//
// Rate tests bound the rate below by what the limit leaves of the window
// after the lateness measured beside it, instead of by a flat share of the
// limit: on a quiet machine that bound is close to the limit, under
// competing load it is as loose as the load made the loop.
//
// Threads: start and stop post to the loop and wait for it; the callbacks
// run on the loop's thread; measured and restart may be called from any
// thread.
class TimerLatenessProbe {
public:
    struct Lateness {
        size_t firings = 0;
        std::chrono::microseconds total{0};
        std::chrono::microseconds worst{0};

        // The most a throttle waiting on the loop at this period lost of the
        // window: the lateness measured, and the worst firing once more, as
        // the throttle's waits and the probe's fall into the loop's stalls
        // at different moments.
        std::chrono::microseconds lost() const { return total + worst; }
    };

    TimerLatenessProbe(Poller& aLoop, std::chrono::microseconds aPeriod);
    // Stops the probe if it still runs.
    ~TimerLatenessProbe();

    TimerLatenessProbe(const TimerLatenessProbe&) = delete;
    TimerLatenessProbe& operator=(const TimerLatenessProbe&) = delete;

    // False when the loop did not take the request in time.
    bool start();
    bool stop();

    // The firings since the last restart (or the start).
    Lateness measured() const;
    void restart();

private:
    struct State;
    std::shared_ptr<State> state;
};
