#include "support/TimerLatenessProbe.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include <event2/event.h>

#include "netcore/Poller.h"
#include "support/CallOnLoop.h"

namespace {

// Bounds the wait for the loop to take a start or a stop.
constexpr std::chrono::seconds LOOP_WAIT{30};

} // namespace

struct TimerLatenessProbe::State {
    State(Poller& aLoop, std::chrono::microseconds aPeriod) : loop(aLoop), period(aPeriod) {}

    // Loop thread.
    void arm() {
        armedAt = loop.CurrentTime();
        const auto micros = period.count();
        timeout = loop.timeoutAdd(timeval{static_cast<time_t>(micros / 1000000),
                                          static_cast<suseconds_t>(micros % 1000000)},
                                  &State::fired, this);
    }

    void disarm() {
        if (timeout)
            loop.timeoutDel(timeout);
        timeout = nullptr;
    }

    // The wait is over; what it lets happen runs in the next turn.
    static void fired(evutil_socket_t, short, void* arg) {
        auto* self = static_cast<State*>(arg);
        self->disarm();
        self->timeout = self->loop.timeoutAdd(timeval{0, 0}, &State::turned, self);
    }

    static void turned(evutil_socket_t, short, void* arg) {
        auto* self = static_cast<State*>(arg);
        const timeval now = self->loop.CurrentTime();
        const auto waited = std::chrono::microseconds(
            static_cast<int64_t>(now.tv_sec - self->armedAt.tv_sec) * 1000000 +
            (now.tv_usec - self->armedAt.tv_usec));
        self->record(std::max(waited - self->period, std::chrono::microseconds(0)));
        self->disarm();
        self->arm();
    }

    void record(std::chrono::microseconds aLateness) {
        std::lock_guard<std::mutex> lock(mutex);
        ++sums.firings;
        sums.total += aLateness;
        sums.worst = std::max(sums.worst, aLateness);
    }

    // Runs fn on the loop and waits for it; false when it did not run in
    // time (the state is then kept for good: a time-out may still name it).
    static bool onLoop(const std::shared_ptr<State>& aState, std::function<void()> fn) {
        if (callOnLoop(aState->loop, std::move(fn), LOOP_WAIT))
            return true;
        new std::shared_ptr<State>(aState);
        return false;
    }

    Poller& loop;
    const std::chrono::microseconds period;
    // Loop thread only.
    event* timeout = nullptr;
    timeval armedAt{0, 0};

    mutable std::mutex mutex;
    Lateness sums; // guarded by mutex
};

TimerLatenessProbe::TimerLatenessProbe(Poller& aLoop, std::chrono::microseconds aPeriod)
    : state(std::make_shared<State>(aLoop, aPeriod)) {}

TimerLatenessProbe::~TimerLatenessProbe() {
    stop();
}

bool TimerLatenessProbe::start() {
    restart();
    State* probe = state.get();
    return State::onLoop(state, [probe] {
        if (!probe->timeout)
            probe->arm();
    });
}

bool TimerLatenessProbe::stop() {
    State* probe = state.get();
    return State::onLoop(state, [probe] { probe->disarm(); });
}

TimerLatenessProbe::Lateness TimerLatenessProbe::measured() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->sums;
}

void TimerLatenessProbe::restart() {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->sums = Lateness();
}
