#include "clients/http/HTTPClient.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/EngineTestSupport.h"
#include "netcore/ClientManager.h"

namespace engine_test {
namespace {

using HTTPClientTest = EngineTest;

TEST_F(HTTPClientTest, TakenPortFallsBackToAnyFreePort) {
    uint16_t taken = 0;
    Fd blocker(listenOnLoopback(taken));
    ASSERT_GE(blocker.get(), 0);
    writeSettingsFile(file("conf.xml"), {{"HTTPPort", "int", std::to_string(taken)}});

    EngineRunner runner({"-c", file("conf.xml")});
    runner.startExec();
    EngineRunner::Published seen = runner.waitRunning();
    ASSERT_TRUE(seen.running);
    EXPECT_NE(seen.port, 0);
    EXPECT_NE(seen.port, taken);
    EXPECT_TRUE(connectionIsClosedByPeer(seen.port));
}

TEST_F(HTTPClientTest, PublishesItsTokenAndMakesANewOneEachRun) {
    std::string firstToken;
    for (int run = 0; run < 2; ++run) {
        EngineRunner runner({"-c", file("missing.xml")});
        runner.startExec();
        EngineRunner::Published seen = runner.waitRunning();
        ASSERT_TRUE(seen.running);
        auto* client = static_cast<HTTPClient*>(ClientManager::instance()->getClient("HTTPClient"));
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->AuthToken(), seen.token);
        EXPECT_TRUE(isDecimalWithoutLeadingZero(seen.token)) << seen.token;
        if (run == 0)
            firstToken = seen.token;
        else
            EXPECT_NE(seen.token, firstToken);
    }
}

} // namespace
} // namespace engine_test
