// The budget of the hub's connect requests, on a clock the test moves: a
// requester who asks now and then is followed at once while others flood,
// the total stays bounded however many requesters there are, and the
// requesters held stay few.

#include "clients/hub/ConnectRequestBudget.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class ConnectRequestBudgetTest : public ::testing::Test {
protected:
    ConnectRequestBudgetTest() : budget(ConnectRequestBudget::Limits(), [this] { return now; }) {}

    // The most the defaults let through in `seconds`, for all requesters.
    static double totalBound(double seconds) {
        const ConnectRequestBudget::Limits limits;
        return limits.burst + limits.perSecond * seconds;
    }

    Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
    ConnectRequestBudget budget;
};

// Flooders send their requests evenly, one after another in turn, for a
// minute; the quiet requester asks every 7 s (as a client asks again, or
// answers each $RevConnectToMe of the engine's scheduler). Every one of its
// requests is followed, and the flood's own stay within the total.
TEST_F(ConnectRequestBudgetTest, AQuietRequesterIsFollowedAtOnceWhileOthersFlood) {
    struct Case {
        const char* what;
        int flooders;
        int perSecond; // all flooders together
    };
    const std::vector<Case> cases = {
        {"four accounts, 10 a second", 4, 10},
        {"four accounts, 50 a second", 4, 50},
        {"one account, 200 a second", 1, 200},
        {"ten accounts, 200 a second", 10, 200},
    };
    const int SECONDS = 60;
    const milliseconds QUIET_EVERY(7000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        budget.setLimits(ConnectRequestBudget::Limits());
        const Clock::time_point start = now;
        const milliseconds step(1000 / c.perSecond);
        Clock::time_point quietNext = start + QUIET_EVERY;
        int floodFollowed = 0;
        int quietAsked = 0;
        int quietFollowed = 0;
        for (int i = 0; now - start < std::chrono::seconds(SECONDS); ++i) {
            now += step;
            if (budget.take("127.0.5." + std::to_string(i % c.flooders + 1) + ":4000"))
                ++floodFollowed;
            if (now >= quietNext) {
                ++quietAsked;
                quietFollowed += budget.take("127.0.0.1:4111") ? 1 : 0;
                quietNext += QUIET_EVERY;
            }
        }
        EXPECT_EQ(quietAsked, quietFollowed) << "the quiet requester was refused while the flood went on";
        EXPECT_LE(floodFollowed + quietFollowed, totalBound(SECONDS));
    }
}

// Each request from a requester of its own (as a hub that relays
// $ConnectToMe naming any address, or a $RevConnectToMe under any nick):
// the total holds, and the table keeps only those that asked within a few
// seconds.
TEST_F(ConnectRequestBudgetTest, ManyRequestersKeepTheTotalAndTheTableBounded) {
    const ConnectRequestBudget::Limits limits;
    // A requester's bucket refills within this, and is looked for once a second.
    const double heldSeconds = limits.requesterBurst / limits.requesterPerSecond + 1;
    const size_t heldBound = static_cast<size_t>(limits.burst + limits.perSecond * heldSeconds);
    const Clock::time_point start = now;
    int followed = 0;
    size_t mostHeld = 0;
    for (int i = 0; i < 200 * 60; ++i) {
        now += milliseconds(5);
        followed += budget.take("nick" + std::to_string(i)) ? 1 : 0;
        mostHeld = std::max(mostHeld, budget.requestersHeld());
    }
    const double seconds = std::chrono::duration<double>(now - start).count();
    EXPECT_LE(followed, totalBound(seconds));
    EXPECT_GE(followed, limits.perSecond * seconds * 0.9) << "the flood of new nicks took less than the total's rate";
    EXPECT_LE(mostHeld, heldBound);

    // Quiet for the requesters' time: every one of them is forgotten.
    now += std::chrono::seconds(static_cast<int>(heldSeconds) + 1);
    budget.take("last");
    EXPECT_EQ(budget.requestersHeld(), 1u);
}

// One requester alone: its burst, then one request every 1 / rate seconds;
// a refused request costs it nothing.
TEST_F(ConnectRequestBudgetTest, OneRequesterGetsItsBurstThenItsRate) {
    const ConnectRequestBudget::Limits limits;
    int followed = 0;
    for (int i = 0; i < 100; ++i)
        followed += budget.take("alone") ? 1 : 0;
    EXPECT_EQ(followed, static_cast<int>(limits.requesterBurst));
    const milliseconds interval(static_cast<int>(1000 / limits.requesterPerSecond));
    for (int round = 0; round < 5; ++round) {
        now += interval - milliseconds(1);
        EXPECT_FALSE(budget.take("alone")) << "round " << round;
        now += milliseconds(1);
        EXPECT_TRUE(budget.take("alone")) << "round " << round;
        EXPECT_FALSE(budget.take("alone")) << "round " << round;
    }
}

// Names of any length: a name is told apart by its first MAX_NAME bytes, so
// a flood of long nicks holds no more than that of each.
TEST_F(ConnectRequestBudgetTest, LongNamesCountByTheirFirstBytes) {
    const ConnectRequestBudget::Limits limits;
    const std::string prefix(ConnectRequestBudget::MAX_NAME, 'n');
    int followed = 0;
    for (int i = 0; i < 100; ++i)
        followed += budget.take(prefix + std::string(60000, 'x') + std::to_string(i)) ? 1 : 0;
    EXPECT_EQ(followed, static_cast<int>(limits.requesterBurst));
    EXPECT_EQ(budget.requestersHeld(), 1u);
    EXPECT_TRUE(budget.take(prefix.substr(1)));
}

} // namespace
