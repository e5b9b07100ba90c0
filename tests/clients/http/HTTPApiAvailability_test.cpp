// The local API stays reachable to the page, and only to it: it listens on
// the loopback address alone, and keeps answering while the hub's name
// cannot be looked up because the resolver never answers.

#include <cerrno>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "clients/http/HTTPHubTestSupport.h"
#include "support/HangingNameService.h"

namespace http_test {
namespace {

using offline_test::HangingNameService;

const char* const SLOW_HOST = "slow.example.invalid";
const char* const NICK = "apinick";

// Connects to ip:port (host byte order); the connect's error, 0 for none.
int connectError(uint32_t ip, uint16_t port) {
    engine_test::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr = engine_test::loopback(port);
    addr.sin_addr.s_addr = htonl(ip);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
        return 0;
    return errno;
}

// The text of the first element of that name in an XML answer.
std::string element(const std::string& body, const std::string& name) {
    const std::string open = "<" + name + ">";
    const size_t start = body.find(open);
    if (start == std::string::npos)
        return std::string();
    const size_t end = body.find("</" + name + ">", start);
    return body.substr(start + open.size(), end - start - open.size());
}

using HTTPLoopbackOnlyTest = HTTPEngineTest;

// 127.0.0.2 is a local address of the loopback interface like 127.0.0.1,
// but the API's socket is bound to 127.0.0.1 alone.
TEST_F(HTTPLoopbackOnlyTest, TheApiIsReachableOnlyOnTheLoopbackAddress) {
    EXPECT_EQ(connectError(0x7f000002, port), ECONNREFUSED);
    EXPECT_EQ(connectError(0x7f000001, port), 0);
    EXPECT_EQ(get(withToken("/version")).statusLine, "HTTP/1.1 200 OK");
}

// Status requests, one after another, each answered while the look-up
// stays blocked.
void expectAnsweredWhileTheLookUpHangs(const std::function<Answer()>& status, int times) {
    for (int i = 0; i < times; ++i) {
        const Answer answer = status();
        ASSERT_EQ(answer.statusLine, "HTTP/1.1 200 OK") << "request " << i;
        EXPECT_EQ(element(answer.body, "HubConnection"), "disconnected");
        ASSERT_EQ(HangingNameService::instance().blocked(), 1) << "the look-up ended";
    }
}

// An engine whose hub name is looked up through a resolver that never
// answers. The look-up is left blocked while the engine quits; it is let
// go only afterwards.
class HTTPWhileHubNameHangsTest : public HTTPEngineTest {
protected:
    void SetUp() override {
        HangingNameService::instance().install();
        HTTPEngineTest::SetUp();
    }
    void TearDown() override {
        HTTPEngineTest::TearDown();
        HangingNameService::instance().release();
    }
    std::vector<engine_test::SettingValue> settings() const override {
        std::vector<engine_test::SettingValue> values = HTTPEngineTest::settings();
        values.push_back({"HubHost", "string", SLOW_HOST});
        values.push_back({"HubPort", "int", "411"});
        values.push_back({"ConnectionMode", "string", "passive"});
        return values;
    }
};

TEST_F(HTTPWhileHubNameHangsTest, TheApiAnswersWhileTheHubNameIsLookedUp) {
    HangingNameService& hanging = HangingNameService::instance();
    ASSERT_TRUE(engine_test::waitUntil([&] { return hanging.blocked() == 1; }));
    expectAnsweredWhileTheLookUpHangs([this] { return get(withToken("/status")); }, 10);
    // The one attempt waits for its answer; none was started beside it.
    EXPECT_EQ(hanging.started(), 1);
    EXPECT_EQ(hanging.names(), std::vector<std::string>{SLOW_HOST});
}

// The hub moves the engine to a name the resolver never answers for.
class HTTPWhileForceMovedHubNameHangsTest : public HTTPHubEngineTest {
protected:
    HTTPWhileForceMovedHubNameHangsTest() : HTTPHubEngineTest(NICK) {}
    void TearDown() override {
        HTTPHubEngineTest::TearDown();
        HangingNameService::instance().release();
    }
};

TEST_F(HTTPWhileForceMovedHubNameHangsTest, TheApiAnswersAfterAForceMoveToANameThatHangs) {
    ASSERT_TRUE(hub.online(NICK));
    HangingNameService& hanging = HangingNameService::instance();
    hanging.install();
    ASSERT_TRUE(hub.send(NICK, std::string("$ForceMove ") + SLOW_HOST + ":411|"));
    ASSERT_TRUE(engine_test::waitUntil([&] { return hanging.blocked() == 1; }));
    expectAnsweredWhileTheLookUpHangs([this] { return get(withToken("/status")); }, 10);
    EXPECT_EQ(hanging.names(), std::vector<std::string>{SLOW_HOST});
}

} // namespace
} // namespace http_test
