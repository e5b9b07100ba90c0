#include "clients/hub/ConnectRequestBudget.h"

#include <algorithm>

namespace {

// Requesters whose buckets have filled up are looked for at most this often
// (and whenever the table is full), so a flood of refused requests does not
// walk the table each time.
const std::chrono::seconds SWEEP_PERIOD(1);

} // namespace

ConnectRequestBudget::ConnectRequestBudget() : ConnectRequestBudget(Limits(), std::chrono::steady_clock::now) {}

ConnectRequestBudget::ConnectRequestBudget(const Limits& aLimits, Clock aClock)
    : limits(aLimits), clock(std::move(aClock)) {
    reset();
}

void ConnectRequestBudget::setLimits(const Limits& aLimits) {
    limits = aLimits;
    reset();
}

void ConnectRequestBudget::reset() {
    const TimePoint now = clock();
    total = Bucket{limits.burst, now};
    requesters.clear();
    lastSweep = now;
}

bool ConnectRequestBudget::take(const std::string& requester) {
    const TimePoint now = clock();
    if (now - lastSweep >= SWEEP_PERIOD || requesters.size() >= MAX_REQUESTERS)
        forgetRefilled(now);
    refill(total, limits.burst, limits.perSecond, now);
    if (total.tokens < 1)
        return false;

    const std::string name = requester.substr(0, MAX_NAME);
    auto found = requesters.find(name);
    if (found == requesters.end()) {
        // A new requester starts with a full bucket: nothing to look at but
        // room in the table.
        if (requesters.size() >= MAX_REQUESTERS || limits.requesterBurst < 1)
            return false;
        found = requesters.emplace(name, Bucket{limits.requesterBurst, now}).first;
    } else {
        refill(found->second, limits.requesterBurst, limits.requesterPerSecond, now);
        if (found->second.tokens < 1)
            return false;
    }
    found->second.tokens -= 1;
    total.tokens -= 1;
    return true;
}

void ConnectRequestBudget::refill(Bucket& bucket, double burst, double perSecond, TimePoint now) {
    // A clock that steps back (an injected one) adds nothing.
    const double seconds = std::max(0.0, std::chrono::duration<double>(now - bucket.counted).count());
    bucket.tokens = std::min(burst, bucket.tokens + seconds * perSecond);
    bucket.counted = now;
}

void ConnectRequestBudget::forgetRefilled(TimePoint now) {
    lastSweep = now;
    for (auto it = requesters.begin(); it != requesters.end();) {
        refill(it->second, limits.requesterBurst, limits.requesterPerSecond, now);
        if (it->second.tokens >= limits.requesterBurst)
            it = requesters.erase(it);
        else
            ++it;
    }
}
