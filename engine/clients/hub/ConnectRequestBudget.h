#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>

// How many of the connect requests the hub relays the engine acts on: a
// token bucket for each requester (a burst, then a rate) inside one for
// all of them. A request is acted on only when both hold a token, and then
// takes one from each; a refused request takes none.
//
// The bucket for all bounds what the hub's users can make the engine do
// (connects for $ConnectToMe, lines to the hub for $RevConnectToMe) however
// many requesters there are. The requester's own bucket keeps one user's
// flood to its own rate, so that the total still has tokens when another
// user asks: a flood needs as many requesters as the total's rate divided
// by one requester's (20 with the defaults) to keep the total empty, and
// more than the total's burst divided by a requester's (10) to empty it
// for a while with their bursts.
//
// Memory: a requester's state is forgotten once its bucket is full again,
// which says no more than a new requester's would (looked for once a
// second). Every requester held has taken a token of the total within its
// burst / rate seconds and that second, so the table holds at most the
// total's burst plus its rate over that time (65 with the defaults), and
// never more than MAX_REQUESTERS. A requester's name is kept to its first
// MAX_NAME bytes.
//
// Loop thread only (the hub connection's handlers).
class ConnectRequestBudget {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Limits {
        // All requesters together.
        double burst = 20;
        double perSecond = 5;
        // Each requester.
        double requesterBurst = 2;
        double requesterPerSecond = 0.25;
    };

    static const size_t MAX_REQUESTERS = 1024;
    // Far beyond the nicks hubs allow; a longer name (a hub's line may be
    // 64 KiB) is told apart by its first bytes only.
    static const size_t MAX_NAME = 128;

    // The default limits on the steady clock.
    ConnectRequestBudget();
    ConnectRequestBudget(const Limits& aLimits, Clock aClock);

    // Whether a request of this requester is acted on now; if so, it has
    // been counted.
    bool take(const std::string& requester);

    // Both buckets full again, every requester forgotten.
    void setLimits(const Limits& aLimits);
    const Limits& getLimits() const { return limits; }

    // Requesters whose state is held.
    size_t requestersHeld() const { return requesters.size(); }

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Bucket {
        double tokens;
        TimePoint counted;
    };

    static void refill(Bucket& bucket, double burst, double perSecond, TimePoint now);
    void forgetRefilled(TimePoint now);
    void reset();

    Limits limits;
    Clock clock;
    Bucket total;
    std::unordered_map<std::string, Bucket> requesters;
    TimePoint lastSweep;
};
