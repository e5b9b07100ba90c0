// What one local process can hold of the API: a connection that sends no
// request with the token is closed after the request time-out, and past
// the cap a new connection takes the place of the one that has waited
// longest without a request.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "File.h"
#include "clients/http/HTTPTestSupport.h"
#include "support/CallOnLoop.h"

namespace http_test {
namespace {

// Short enough for a test, long enough that a loaded machine sends a
// request well within it.
const long REQUEST_TIMEOUT_MSEC = 300;

class HTTPConnectionLimitsTest : public HTTPEngineTest {
protected:
    void SetUp() override {
        HTTPEngineTest::SetUp();
        if (HasFatalFailure())
            return;
        client()->setRequestTimeout(REQUEST_TIMEOUT_MSEC);
    }

    void setCap(size_t connections) {
        HTTPClient::Limits limits;
        limits.connections = connections;
        ASSERT_TRUE(callOnLoop(
            *client()->getPoller(), [&] { client()->setLimits(limits); }, engine_test::WAIT_LIMIT));
    }

    size_t apiConnections() {
        size_t count = 0;
        callOnLoop(
            *client()->getPoller(), [&] { count = client()->connectionCount(); },
            engine_test::WAIT_LIMIT);
        return count;
    }

    // Connections accepted in the order opened: each one waits for the
    // engine to hold it before the next is opened.
    std::unique_ptr<RawClient> openAccepted() {
        const size_t before = apiConnections();
        auto connection = std::make_unique<RawClient>(port);
        EXPECT_TRUE(engine_test::waitUntil([&] { return apiConnections() > before; }));
        return connection;
    }
};

// Whatever a connection without the token sends, it is closed once the
// request time-out has passed since its accept; a session's connection
// (a request with the token answered) stays for its idle time-out, which
// is the default minute here.
TEST_F(HTTPConnectionLimitsTest,
       WithoutARequestWithTheTokenAConnectionIsClosedAfterTheRequestTimeout) {
    struct Case {
        const char* what;
        std::string sent;
        bool answered; // an answer comes before the close
    };
    const std::vector<Case> cases = {
        {"nothing", "", false},
        {"half a request", "GET " + withToken("/status") + " HTTP/1.1\r\nHost: h\r\n", false},
        {"a request without the token", getRequest("/status"), true},
        {"requests with a wrong token",
         getRequest("/status?auth_token=1") + getRequest("/version?auth_token=2"), true},
        {"the tokenless crossdomain file", getRequest("/crossdomain.xml"), true},
    };
    RawClient session(port);
    ASSERT_TRUE(session.send(getRequest(withToken("/status"))));
    Answer answer;
    ASSERT_TRUE(session.readAnswer(answer));
    ASSERT_EQ(answer.header("Connection"), "Keep-Alive");
    for (const Case& c : cases) {
        RawClient connection(port);
        ASSERT_TRUE(connection.send(c.sent)) << c.what;
        EXPECT_TRUE(connection.closedByPeer()) << c.what;
        EXPECT_EQ(connection.unread().rfind("HTTP/1.1 ", 0) == 0, c.answered)
            << c.what << ": " << connection.unread();
    }
    // Open far longer than its request time-out, between two requests.
    ASSERT_TRUE(session.send(getRequest(withToken("/version"))));
    ASSERT_TRUE(session.readAnswer(answer));
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
}

// Nor does a connection without the token outlast its request time-out by
// never reading: its answers fill what the kernel's buffers hold, and
// what is left of them is dropped, not waited for.
TEST_F(HTTPConnectionLimitsTest, WithoutTheTokenAConnectionThatNeverReadsGoesWithItsAnswers) {
    // The one answer open to everyone, made large: a few of them are far
    // more than a small receive window and the engine's send buffer take.
    {
        File out(configPath() + "crossdomain.xml", File::WRITE, File::CREATE | File::TRUNCATE);
        out.write(std::string(256 * 1024, 'x'));
    }
    std::string requests;
    for (int i = 0; i < 64; ++i)
        requests += getRequest("/crossdomain.xml");
    RawClient connection(port, 4096);
    ASSERT_TRUE(connection.send(requests));
    EXPECT_TRUE(engine_test::waitUntil([&] { return apiConnections() == 0; }))
        << "the connection still waits for its peer to read";
    EXPECT_TRUE(connection.closedByPeer());
}

// Idle connections fill the cap; each new one with the token is answered,
// and the one that has waited longest without a request goes: a silent
// one since its accept, a session's since its last answer.
TEST_F(HTTPConnectionLimitsTest, PastTheCapTheConnectionThatWaitedLongestGivesWay) {
    client()->setRequestTimeout(0); // silent connections stay for the idle minute
    ASSERT_NO_FATAL_FAILURE(setCap(3));
    auto session = openAccepted();
    ASSERT_TRUE(session->send(getRequest(withToken("/status"))));
    Answer answer;
    ASSERT_TRUE(session->readAnswer(answer));
    auto firstSilent = openAccepted();
    auto secondSilent = openAccepted();
    ASSERT_EQ(apiConnections(), 3u);

    // The session waited longest: since its answer, before both accepts.
    EXPECT_EQ(get(withToken("/status")).statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(session->closedByPeer());
    // That answer's connection closed with its client; the cap is full again.
    ASSERT_TRUE(engine_test::waitUntil([&] { return apiConnections() == 2; }));
    auto thirdSilent = openAccepted();
    // Then the silent ones, oldest first.
    EXPECT_EQ(get(withToken("/status")).statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(firstSilent->closedByPeer());
    EXPECT_TRUE(secondSilent->nothingReceived());
    EXPECT_TRUE(thirdSilent->nothingReceived());
}

} // namespace
} // namespace http_test
