#include "support/TimerLatenessProbe.h"

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>

#include <event2/event.h>

#include "netcore/Poller.h"

namespace {

// Bounds the wait for the loop to take a start or a stop.
constexpr std::chrono::seconds LOOP_WAIT{30};

class LoopCall : public Poller::Task {
public:
    LoopCall(std::function<void()> aFn, std::shared_ptr<std::promise<void>> aDone)
        : fn(std::move(aFn)), done(std::move(aDone)) {}
    void run() override {
        fn();
        done->set_value();
    }

private:
    std::function<void()> fn;
    std::shared_ptr<std::promise<void>> done;
};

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
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ran = done->get_future();
        aState->loop.addTask(new LoopCall(std::move(fn), done));
        if (ran.wait_for(LOOP_WAIT) == std::future_status::ready)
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
