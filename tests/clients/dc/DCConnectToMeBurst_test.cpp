// A hub that relays a burst of $ConnectToMe naming one address, on several
// ports, makes the engine open no more connections to it than its limit
// per address, and follows no more of one port's requests than a
// requester's burst.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/dc/DCClient.h"
#include "clients/dc/PeerListener.h"
#include "clients/http/HTTPHubTestSupport.h"
#include "clients/hub/ConnectRequestBudget.h"

namespace http_test {
namespace {

using dc_test::PeerListener;

const char* const NICK = "burstnick";
const int BURST = 5000;
const int BURST_PART = 500;
// Each port's requests are followed up to a requester's burst; all of them
// together stay within the total's, which leaves room for the marker.
const size_t PORTS = 8;

class DCConnectToMeBurstTest : public HTTPHubEngineTest {
protected:
    DCConnectToMeBurstTest() : HTTPHubEngineTest(NICK) {}
};

TEST_F(DCConnectToMeBurstTest, ABurstOfConnectRequestsOpensAtMostTheLimitPerAddress) {
    const ConnectRequestBudget::Limits budget;
    ASSERT_LT(PORTS * budget.requesterBurst, budget.burst);
    const size_t limit = DCClient::Limits().perAddress;
    ASSERT_GT(PORTS * static_cast<size_t>(budget.requesterBurst), limit) << "the limit per address would not bind";
    std::vector<std::unique_ptr<PeerListener>> targets;
    for (size_t i = 0; i < PORTS; ++i) {
        targets.push_back(std::make_unique<PeerListener>(0x7f000001));
        ASSERT_NE(targets.back()->port, 0);
    }
    PeerListener marker(0x7f000002);
    ASSERT_NE(marker.port, 0);
    ASSERT_TRUE(hub.online(NICK));

    // Sent back to back in parts small enough for the hub's control line.
    for (int sent = 0; sent < BURST; sent += BURST_PART) {
        std::string part;
        for (int i = sent; i < sent + BURST_PART; ++i)
            part += std::string("$ConnectToMe ") + NICK + " 127.0.0.1:" +
                    std::to_string(targets[static_cast<size_t>(i) % PORTS]->port) + "|";
        ASSERT_TRUE(hub.send(NICK, part));
    }
    // The hub's commands are handled in order: once the request after the
    // burst is followed, the whole burst has been.
    ASSERT_TRUE(hub.send(NICK, std::string("$ConnectToMe ") + NICK + " 127.0.0.2:" + std::to_string(marker.port) + "|"));

    ASSERT_TRUE(engine_test::waitUntil([&] { return marker.drain() == 1; }));
    auto connected = [&] {
        size_t all = 0;
        for (auto& target : targets)
            all += target->drain();
        return all;
    };
    ASSERT_TRUE(engine_test::waitUntil([&] { return connected() >= limit; }));
    EXPECT_EQ(connected(), limit);
    for (auto& target : targets)
        EXPECT_LE(target->drain(), static_cast<size_t>(budget.requesterBurst)) << "port " << target->port;
    // The API answers all along.
    EXPECT_EQ(get(withToken("/version")).statusLine, "HTTP/1.1 200 OK");
}

} // namespace
} // namespace http_test
