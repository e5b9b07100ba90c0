#include "Talvorn.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "File.h"
#include "Settings.h"
#include "engine/EngineTestSupport.h"
#include "netcore/ClientBase.h"
#include "netcore/ClientManager.h"

namespace engine_test {
namespace {

const char* const CLIENT_NAMES[] = {"StatisticClient", "PortChecker", "HubClient",
                                    "DCClient",        "HTTPClient",  "UDPClient"};

std::vector<ClientBase*> registeredClients() {
    std::vector<ClientBase*> clients;
    for (const char* name : CLIENT_NAMES)
        clients.push_back(ClientManager::instance()->getClient(name));
    return clients;
}

using TalvornTest = EngineTest;

TEST_F(TalvornTest, RunsOnDefaultsWithoutSettingsFile) {
    EngineRunner runner({"-c", file("missing.xml")});
    EXPECT_FALSE(runner.get().started());
    EXPECT_TRUE(File::isDirectory(configPath() + "dump/"));
    EXPECT_EQ(Talvorn::running(), nullptr);

    runner.startExec();
    EngineRunner::Published seen = runner.waitRunning();
    ASSERT_TRUE(seen.running);
    // Port and token are final by the time a host sees the engine run.
    EXPECT_NE(seen.port, 0);
    EXPECT_TRUE(isDecimalWithoutLeadingZero(seen.token)) << seen.token;
    EXPECT_EQ(Talvorn::running(), &runner.get());

    EXPECT_TRUE(File::isDirectory(configPath() + "Downloads/"));
    for (ClientBase* client : registeredClients())
        EXPECT_NE(client, nullptr);
    // isRunning true means the loop serves: the HTTP listener answers.
    EXPECT_TRUE(refusesRequestWithoutToken(seen.port));

    runner.get().quit();
    EXPECT_EQ(runner.waitExecReturned(), 0);
    EXPECT_FALSE(runner.get().started());
    EXPECT_EQ(Talvorn::running(), nullptr);
}

TEST_F(TalvornTest, QuitBeforeTheLoopRunsEndsItsFirstPass) {
    EngineRunner runner({"-c", file("missing.xml")});
    // As a host does when it is unloaded before its start-up thread got to
    // exec: quit returns at once and the request waits for the loop.
    runner.get().quit();

    runner.startExec();
    EXPECT_EQ(runner.waitExecReturned(), 0);
    EXPECT_FALSE(runner.get().started());
    // Start-up itself ran to the end.
    EXPECT_NE(runner.get().getPort(), 0);
    EXPECT_TRUE(isDecimalWithoutLeadingZero(runner.get().getAuthToken()));
    EXPECT_EQ(Talvorn::running(), nullptr);

    runner.get().quit();
    EXPECT_FALSE(runner.get().started());
}

TEST_F(TalvornTest, LoopEndedFromOutsideRunsAgainWithSamePortAndToken) {
    EngineRunner runner({"-c", file("missing.xml")});
    runner.startExec();
    EngineRunner::Published first = runner.waitRunning();
    ASSERT_TRUE(first.running);
    std::vector<ClientBase*> clients = registeredClients();

    // What an API "/exit" or an accept error does: the loop ends while the
    // host has not asked for it.
    runner.get().exitPoller();
    ASSERT_EQ(runner.waitExecReturned(), 0);
    EXPECT_FALSE(runner.get().started());
    EXPECT_EQ(Talvorn::running(), nullptr);
    EXPECT_EQ(registeredClients(), clients);

    runner.startExec();
    EngineRunner::Published second = runner.waitRunning();
    ASSERT_TRUE(second.running);
    EXPECT_EQ(second.port, first.port);
    EXPECT_EQ(second.token, first.token);
    EXPECT_EQ(registeredClients(), clients);
    EXPECT_TRUE(refusesRequestWithoutToken(second.port));

    runner.get().quit();
    EXPECT_EQ(runner.waitExecReturned(), 0);
    // A second quit after the loop ended returns at once.
    runner.get().quit();
    EXPECT_FALSE(runner.get().started());
}

TEST_F(TalvornTest, DestroyedEngineLeavesNoClientRegistered) {
    {
        EngineRunner runner({"-c", file("missing.xml")});
        runner.startExec();
        ASSERT_TRUE(runner.waitRunning().running);
    }
    for (ClientBase* client : registeredClients())
        EXPECT_EQ(client, nullptr);
}

TEST_F(TalvornTest, DashCSelectsTheSettingsFile) {
    struct Case {
        std::vector<std::string> args;
        std::string expected; // empty: the default file
    };
    const Case cases[] = {
        {{}, ""},
        {{"-c", "/a.xml"}, "/a.xml"},
        {{"-c", "/a.xml", "-c", "/b.xml"}, "/b.xml"},
        {{"-c", "/a.xml", "-c"}, "/a.xml"},
        {{"-c"}, ""},
        {{"x", "-c"}, ""},
        // The value after "-c" is examined too.
        {{"-c", "-c", "/a.xml"}, "/a.xml"},
    };
    for (const Case& c : cases) {
        Singleton<Settings>::deleteInstance();
        EngineRunner runner(c.args);
        const std::string expected = c.expected.empty() ? configPath() + "conf.xml" : c.expected;
        EXPECT_EQ(Settings::instance()->getConfigFile(), expected)
            << ::testing::PrintToString(c.args);
    }
}

TEST_F(TalvornTest, SelectedSettingsFileIsLoaded) {
    const uint16_t port = freePort();
    ASSERT_NE(port, 0);
    writeSettingsFile(file("my.xml"), {{"HTTPPort", "int", std::to_string(port)},
                                       {"DownloadDirectory", "string", file("incoming")}});
    EngineRunner runner({"-c", file("my.xml")});
    runner.startExec();
    EngineRunner::Published seen = runner.waitRunning();
    ASSERT_TRUE(seen.running);
    EXPECT_EQ(seen.port, port);
    EXPECT_TRUE(File::isDirectory(file("incoming/")));
    EXPECT_FALSE(File::isDirectory(configPath() + "Downloads/"));
}

} // namespace
} // namespace engine_test
