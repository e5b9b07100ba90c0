// A hub that relays a burst of $ConnectToMe naming one address makes the
// engine open no more connections to it than its limit per address.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/dc/DCClient.h"
#include "clients/dc/PeerListener.h"
#include "clients/http/HTTPHubTestSupport.h"

namespace http_test {
namespace {

using dc_test::PeerListener;

const char* const NICK = "burstnick";
const int BURST = 5000;
const int BURST_PART = 500;

class DCConnectToMeBurstTest : public HTTPHubEngineTest {
protected:
    DCConnectToMeBurstTest() : HTTPHubEngineTest(NICK) {}
};

TEST_F(DCConnectToMeBurstTest, ABurstOfConnectRequestsOpensAtMostTheLimitPerAddress) {
    PeerListener target(0x7f000001);
    PeerListener marker(0x7f000002);
    ASSERT_NE(target.port, 0);
    ASSERT_NE(marker.port, 0);
    ASSERT_TRUE(hub.online(NICK));

    // Sent back to back in parts small enough for the hub's control line.
    const std::string request = std::string("$ConnectToMe ") + NICK + " 127.0.0.1:" + std::to_string(target.port) + "|";
    for (int sent = 0; sent < BURST; sent += BURST_PART) {
        std::string part;
        for (int i = 0; i < BURST_PART; ++i)
            part += request;
        ASSERT_TRUE(hub.send(NICK, part));
    }
    // The hub's commands are handled in order: once the request after the
    // burst is followed, the whole burst has been.
    ASSERT_TRUE(hub.send(NICK, std::string("$ConnectToMe ") + NICK + " 127.0.0.2:" + std::to_string(marker.port) + "|"));

    ASSERT_TRUE(engine_test::waitUntil([&] { return marker.drain() == 1; }));
    const size_t limit = DCClient::Limits().perAddress;
    ASSERT_TRUE(engine_test::waitUntil([&] { return target.drain() >= limit; }));
    EXPECT_EQ(target.drain(), limit);
    // The API answers all along.
    EXPECT_EQ(get(withToken("/version")).statusLine, "HTTP/1.1 200 OK");
}

} // namespace
} // namespace http_test
