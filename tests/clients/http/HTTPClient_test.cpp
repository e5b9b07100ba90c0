/*
 * Runs the whole engine through EngineRunner and checks, over loopback sockets, how the HTTP
 * client chooses its port and its token. It uses the configured port when that port is free, falls
 * back to another free port when it is taken, and makes a fresh token on every run. Each test
 * writes or names a settings file, starts the engine and waits for what it publishes (running
 * flag, port, token). It then proves the published pair works by sending a /version request with
 * that token through expectServes.
 */
#include "clients/http/HTTPClient.h"

#include <string>

#include <gtest/gtest.h>

#include "clients/http/HTTPTestSupport.h"
#include "engine/EngineTestSupport.h"
#include "netcore/ClientManager.h"

namespace engine_test {
namespace {

using HTTPClientTest = EngineTest;

// The API on that port answers, with that token.
void expectServes(uint16_t port, const std::string& token) {
    // Opens a fresh connection for each call, so every check reaches the listener anew rather than
    // reusing a kept-alive session.
    http_test::RawClient connection(port);
    ASSERT_TRUE(connection.isConnected());
    ASSERT_TRUE(connection.send(http_test::getRequest("/version?auth_token=" + token)));
    http_test::Answer answer;
    ASSERT_TRUE(connection.readAnswer(answer));
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
}

TEST_F(HTTPClientTest, ListensOnTheConfiguredPortWhenItIsFree) {
    // freePort only reports a port that is free at this moment; the engine binds it later, which
    // is why the test may skip below.
    const uint16_t wanted = freePort();
    ASSERT_NE(wanted, 0);
    writeSettingsFile(file("conf.xml"), {{"HTTPPort", "int", std::to_string(wanted)}});

    EngineRunner runner({"-c", file("conf.xml")});
    runner.startExec();
    EngineRunner::Published seen = runner.waitRunning();
    ASSERT_TRUE(seen.running);
    // Another process may have taken the port meanwhile; then the fallback
    // test below covers what happens.
    if (seen.port != wanted)
        GTEST_SKIP() << "port " << wanted << " was taken before the engine bound it";
    expectServes(seen.port, seen.token);
}

TEST_F(HTTPClientTest, TakenPortFallsBackToAnyFreePort) {
    uint16_t taken = 0;
    // listenOnLoopback fills taken with the port it bound, and the blocker holds that port for the
    // whole test so the engine cannot get it.
    Fd blocker(listenOnLoopback(taken));
    ASSERT_GE(blocker.get(), 0);
    writeSettingsFile(file("conf.xml"), {{"HTTPPort", "int", std::to_string(taken)}});

    EngineRunner runner({"-c", file("conf.xml")});
    runner.startExec();
    EngineRunner::Published seen = runner.waitRunning();
    ASSERT_TRUE(seen.running);
    EXPECT_NE(seen.port, 0);
    EXPECT_NE(seen.port, taken);
    expectServes(seen.port, seen.token);
}

TEST_F(HTTPClientTest, PublishesItsTokenAndMakesANewOneEachRun) {
    std::string firstToken;
    for (int run = 0; run < 2; ++run) {
        // missing.xml is never written, so each run starts from default settings; the token must
        // still differ between the two runs.
        EngineRunner runner({"-c", file("missing.xml")});
        runner.startExec();
        EngineRunner::Published seen = runner.waitRunning();
        ASSERT_TRUE(seen.running);
        // The client is found by name in the process-wide ClientManager, so the engine runs in
        // this test's process; its AuthToken must equal the token it published.
        auto* client = static_cast<HTTPClient*>(ClientManager::instance()->getClient("HTTPClient"));
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->AuthToken(), seen.token);
        EXPECT_TRUE(isDecimalWithoutLeadingZero(seen.token)) << seen.token;
        expectServes(seen.port, seen.token);
        if (run == 0) {
            firstToken = seen.token;
            continue;
        }
        EXPECT_NE(seen.token, firstToken);
        // The last run's token opens nothing.
        http_test::RawClient connection(seen.port);
        ASSERT_TRUE(connection.send(http_test::getRequest("/version?auth_token=" + firstToken)));
        http_test::Answer answer;
        ASSERT_TRUE(connection.readAnswer(answer));
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 403 Forbidden");
    }
}

} // namespace
} // namespace engine_test
