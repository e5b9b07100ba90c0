// The whole engine against the test hub on 127.0.0.1: its settings point
// HubHost and HubPort there.

#include <string>

#include <gtest/gtest.h>

#include "Settings.h"
#include "clients/hub/HubTestSupport.h"
#include "engine/EngineTestSupport.h"
#include "support/NmdcTestHub.h"

namespace engine_test {
namespace {

using nmdc_test::TestHub;

// The nick of the hub's one online connection, or empty.
std::string onlineNick(TestHub& hub) {
    // Each line reads "conn <id> <nick> <state>", so searching from index 5 skips "conn " and
    // finds the space after the id; for "conn 7 bob online" that space is at 6, nickStart is 7 and
    // nickEnd is 10.
    for (const std::string& line : hub.connections()) {
        // "conn <id> <nick> <state>"
        const size_t nickStart = line.find(' ', 5) + 1;
        const size_t nickEnd = line.find(' ', nickStart);
        // Matches only when everything after the nick is exactly "online".
        if (line.compare(nickEnd + 1, std::string::npos, "online") == 0)
            return line.substr(nickStart, nickEnd - nickStart);
    }
    // With no online connection, the empty result makes the waitUntil below keep polling.
    return std::string();
}

using HubEngineTest = EngineTest;

TEST_F(HubEngineTest, EngineLogsIntoTheConfiguredHubUnderASavedRandomNick) {
    if (!TestHub::available())
        GTEST_SKIP() << TestHub::PYTHON << " is not installed";
    TestHub hub;
    ASSERT_TRUE(hub.started());
    writeSettingsFile(file("conf.xml"), {{"HubHost", "string", "127.0.0.1"},
                                         {"HubPort", "int", std::to_string(hub.port())},
                                         {"ConnectionMode", "string", "passive"},
                                         {"HTTPPort", "int", "0"},
                                         {"TCPPort", "int", "0"},
                                         {"UDPPort", "int", "0"}});
    EngineRunner runner({"-c", file("conf.xml")});
    runner.startExec();
    ASSERT_TRUE(runner.waitRunning().running);

    std::string nick;
    // The assignment inside the predicate keeps the last polled nick for the checks that follow.
    ASSERT_TRUE(waitUntil([&] { return !(nick = onlineNick(hub)).empty(); }));
    EXPECT_TRUE(hub_test::isRandomNick(nick)) << nick;
    const std::vector<std::string> sent = hub.received(nick);
    // Three messages are needed so that sent[2] can be indexed; sent[0] is not checked.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[1], "$ValidateNick " + nick + "|");
    EXPECT_EQ(sent[2], "$MyINFO $ALL " + nick + " <Talvorn V:dev,M:P,H:1/0/0,S:30>$ $100$$0$|");

    runner.get().quit();
    EXPECT_EQ(runner.waitExecReturned(), 0);
    // Reloading the file after the engine exits shows that the nick was written back to it.
    Settings saved;
    saved.load(file("conf.xml"));
    EXPECT_EQ(saved.get(Settings::NICK), nick);
}

} // namespace
} // namespace engine_test
