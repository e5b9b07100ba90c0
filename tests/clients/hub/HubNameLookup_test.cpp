// The hub's name is looked up off the loop thread: a resolver that never
// answers neither stops the loop nor makes the hub client ask again and
// again, and a name that does not resolve is retried only after the pause.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/hub/HubTestSupport.h"
#include "netcore/HostNameService.h"
#include "support/HangingNameService.h"
#include "support/NmdcTestHub.h"
#include "support/OfflineNetworkServices.h"

namespace hub_test {
namespace {

using nmdc_test::TestHub;
using offline_test::HangingNameService;
using Clock = std::chrono::steady_clock;

const char* const NICK = "lookup_test";
const char* const SLOW_HOST = "slow.example.invalid";

// Finds nothing, at once, and notes when it was asked (any thread).
class FailingNameService : public HostNameService {
public:
    bool lookupIpv4(const std::string&, uint32_t&) override {
        std::lock_guard<std::mutex> lock(mutex);
        times.push_back(Clock::now());
        return false;
    }
    std::vector<Clock::time_point> lookups() {
        std::lock_guard<std::mutex> lock(mutex);
        return times;
    }

private:
    std::mutex mutex;
    std::vector<Clock::time_point> times;
};

class HubNameLookupTest : public HubFixture {
protected:
    ~HubNameLookupTest() override {
        // Before the fixture stops the loop: a blocked look-up ends and its
        // result is dropped or delivered to a client that still exists.
        HangingNameService::instance().release();
        HostNameService::setStandard(&offline_test::offlineHostNameService());
    }

    // The loop answers a call at once, again and again, while the look-up
    // stays blocked.
    void expectLoopServesWhileBlocked() {
        HangingNameService& hanging = HangingNameService::instance();
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(runner.call([] {}, std::chrono::seconds(20))) << "the loop stopped serving";
            ASSERT_EQ(hanging.blocked(), 1);
        }
    }
};

TEST_F(HubNameLookupTest, AHubNameThatNeverResolvesLeavesTheLoopServingAndIsAskedOnce) {
    HangingNameService& hanging = HangingNameService::instance();
    hanging.install();
    settings()->set(Settings::HUB_HOST, SLOW_HOST);
    setHub(411, NICK);
    start();
    ASSERT_TRUE(waitOnLoop([&] { return hanging.blocked() == 1; }));
    expectLoopServesWhileBlocked();
    // One attempt is under way; no second look-up was started beside it.
    EXPECT_EQ(hanging.started(), 1);
    EXPECT_EQ(hanging.names(), std::vector<std::string>{SLOW_HOST});
    EXPECT_FALSE(onLoop([this] { return hub->reconnectPending(); }));
}

TEST_F(HubNameLookupTest, AForceMoveToANameThatNeverResolvesLeavesTheLoopServing) {
    TestHub server;
    if (!TestHub::available())
        GTEST_SKIP() << TestHub::PYTHON << " is not installed";
    ASSERT_TRUE(server.started());
    setHub(server.port(), NICK);
    start();
    ASSERT_TRUE(server.online(NICK));
    HangingNameService& hanging = HangingNameService::instance();
    hanging.install();

    ASSERT_TRUE(server.send(NICK, std::string("$ForceMove ") + SLOW_HOST + ":411|"));
    ASSERT_TRUE(waitOnLoop([&] { return hanging.blocked() == 1; }));
    expectLoopServesWhileBlocked();
    EXPECT_EQ(onLoop([this] { return hub->lastCloseReason(); }), std::string("ForceMove to ") + SLOW_HOST + ":411");
    EXPECT_EQ(hanging.names(), std::vector<std::string>{SLOW_HOST});
}

// Each failed look-up is followed by the whole pause before the next one.
TEST_F(HubNameLookupTest, ANameThatDoesNotResolveIsAskedAgainOnlyAfterThePause) {
    // Outlives the look-up thread, which may still be asking it when the
    // test ends.
    static FailingNameService failing;
    HostNameService::setStandard(&failing);
    timing.connectNotStarted = {0, 200000};
    settings()->set(Settings::HUB_HOST, "nowhere.example.invalid");
    setHub(411, NICK);
    start();
    ASSERT_TRUE(waitOnLoop([&] { return failing.lookups().size() >= 4; }));
    runner.stop();
    const std::vector<Clock::time_point> times = failing.lookups();
    // The loop's clock may be a coarse one, a few milliseconds behind.
    const auto pause = std::chrono::milliseconds(200) - std::chrono::milliseconds(20);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], pause) << "look-up " << i;
}

} // namespace
} // namespace hub_test
