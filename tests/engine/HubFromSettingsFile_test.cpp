// A new user's first hub, done as the README's "Connecting to a hub" tells
// it: a fresh home folder whose ~/.config/talvorn/conf.xml holds only
// HubHost, Nick and HubPort, in the README's own shape, and the engine
// started without naming a settings file. The hub is the test hub on
// 127.0.0.1 and a real Direct Connect client (eiskaltdcpp-daemon from the
// system's packages) shares a file there: the engine logs in under that
// nick, a text search finds the file and its magnet downloads byte-equal
// into the default download folder.

#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "File.h"
#include "clients/dc/DaemonPeer.h"
#include "clients/http/HTTPTestSupport.h"
#include "downloads/HubDownloadTestSupport.h"
#include "downloads/RealClientSupport.h"
#include "engine/EngineTestSupport.h"

namespace {

using download_test::lists;
using engine_test::waitUntil;

const char* const NICK = "Anna";
const char* const PEER = "bella";
const char* const FILE_NAME = "first-film.bin";
const size_t FILE_SIZE = 2 * 1024 * 1024 + 99;

// The README's example with the test hub's address.
std::string readmeSettings(uint16_t hubPort) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
           "<Talvorn>\n"
           "    <Settings>\n"
           "        <HubHost type=\"string\">127.0.0.1</HubHost>\n"
           "        <Nick type=\"string\">" +
           std::string(NICK) +
           "</Nick>\n"
           "        <HubPort type=\"int\">" +
           std::to_string(hubPort) +
           "</HubPort>\n"
           "    </Settings>\n"
           "</Talvorn>\n";
}

class HubFromSettingsFileTest : public engine_test::EngineTest {
protected:
    void SetUp() override {
        if (!nmdc_test::TestHub::available())
            GTEST_SKIP() << nmdc_test::TestHub::PYTHON << " is not installed";
        if (::access(dc_test::DaemonPeer::PROGRAM, X_OK) != 0)
            GTEST_SKIP() << dc_test::DaemonPeer::PROGRAM << " is not installed";
        EngineTest::SetUp();
        resetManagers();
        hub = std::make_unique<nmdc_test::TestHub>();
        ASSERT_TRUE(hub->started());
    }

    void TearDown() override {
        runner.reset();
        hub.reset();
        resetManagers();
        EngineTest::TearDown();
    }

    // Process-wide singletons: made fresh, so that no earlier test's queue,
    // share or open file is seen.
    static void resetManagers() {
        DownloadManager::deleteInstance();
        SearchManager::deleteInstance();
        UploadManager::deleteInstance();
        ShareManager::deleteInstance();
        VirtualFileManager::deleteInstance();
    }

    http_test::Answer get(const std::string& target) {
        const std::string withToken =
            target + (target.find('?') == std::string::npos ? "?" : "&") + "auth_token=" + token;
        http_test::RawClient connection(port);
        http_test::Answer answer;
        EXPECT_TRUE(connection.send(http_test::getRequest(withToken)));
        EXPECT_TRUE(connection.readAnswer(answer)) << target;
        return answer;
    }

    std::unique_ptr<nmdc_test::TestHub> hub;
    std::unique_ptr<engine_test::EngineRunner> runner;
    uint16_t port = 0;
    std::string token;
};

TEST_F(HubFromSettingsFileTest, ThreeKeysInTheSettingsFileReachTheHubSearchAndDownload) {
    const std::string shareDir = file("peer-share/");
    File::ensureDirectory(shareDir);
    const std::string bytes = download_test::sourceContent(FILE_SIZE, 57);
    const TTHValue tth = download_test::tthOfFile(shareDir + FILE_NAME, bytes);
    std::unique_ptr<dc_test::DaemonPeer> peer =
        download_test::startClient(file("peer/"), PEER, shareDir);
    ASSERT_TRUE(peer->ready()) << peer->log();
    ASSERT_TRUE(download_test::waitHashed(*peer)) << peer->call("hash.status", "{}");
    peer->call("hub.add",
               "{\"huburl\":\"dchub://127.0.0.1:" + std::to_string(hub->port()) + "\",\"enc\":\"\"}");
    ASSERT_TRUE(hub->online(PEER)) << peer->log();

    File::ensureDirectory(configPath());
    {
        std::ofstream out(configPath() + "conf.xml", std::ios::binary);
        out << readmeSettings(hub->port());
    }
    runner = std::make_unique<engine_test::EngineRunner>(std::vector<std::string>{});
    runner->startExec();
    const engine_test::EngineRunner::Published seen = runner->waitRunning();
    ASSERT_TRUE(seen.running);
    port = seen.port;
    token = seen.token;

    ASSERT_TRUE(hub->online(NICK));
    EXPECT_TRUE(waitUntil([&] { return lists(get("/status").body, "HubConnection", "connected"); }));
    EXPECT_TRUE(lists(get("/status").body, "Nick", NICK));

    const http_test::Answer added = get("/search/add?type=ANY&q=first-film");
    ASSERT_EQ("HTTP/1.1 200 OK", added.statusLine) << added.body;
    const size_t idStart = added.body.find("<id>") + 4;
    const std::string id = added.body.substr(idStart, added.body.find("</id>") - idStart);
    std::string results;
    ASSERT_TRUE(waitUntil([&] {
        results += get("/search/get?id=" + id).body;
        return lists(results, "Name", FILE_NAME) && lists(results, "Nick", PEER);
    })) << results;

    ASSERT_EQ("HTTP/1.1 200 OK",
              get("/downloads/add?" + download_test::magnet(tth, FILE_NAME, FILE_SIZE)).statusLine);
    ASSERT_TRUE(waitUntil([&] {
        return lists(get("/downloads/completed/list").body, "TTH", tth.toBase32());
    })) << get("/downloads/list").body;
    EXPECT_TRUE(bytes == chunk_test::readFile(configPath() + "Downloads/" + FILE_NAME))
        << "the file differs from the source";
}

} // namespace
