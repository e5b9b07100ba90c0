// Hub users that flood the engine with $ConnectToMe (to closed ports) do not
// keep a real client's request from being followed: an active
// eiskaltdcpp-daemon asking the passive engine for a file sends one
// $ConnectToMe through the hub, and the file arrives while four other
// accounts send theirs 10 or 50 times a second. All on 127.0.0.1.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "File.h"
#include "Path.h"
#include "TTHValue.h"
#include "clients/dc/DaemonPeer.h"
#include "clients/http/HTTPTestSupport.h"
#include "search/SearchManager.h"
#include "share/ShareManager.h"
#include "support/ConnectRequestFlood.h"
#include "support/NmdcTestHub.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFileManager.h"

namespace http_test {
namespace {

using dc_test::DaemonPeer;
using nmdc_test::ConnectRequestFlood;
using nmdc_test::TestHub;

const char* const ENGINE_NICK = "enginenick";
const char* const PEER_NICK = "realpeer";
const size_t FILE_SIZE = 1024 * 1024 + 77;
// Without a flood the client has the file in 1.5 to 3 s; its one
// $ConnectToMe, dropped, is not sent again within this.
const std::chrono::seconds ARRIVAL_LIMIT(40);
// The flood runs this long before the client asks: long enough to spend
// every burst a budget starts with.
const double FLOOD_LEAD_SECONDS = 5;

std::string readAll(const std::string& path) {
    std::string text;
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in)
        return text;
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), in)) > 0)
        text.append(buffer, got);
    std::fclose(in);
    return text;
}

std::string pseudoRandom(size_t size, uint32_t state) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

size_t countStartingWith(const std::vector<std::string>& commands, const std::string& prefix) {
    size_t count = 0;
    for (const std::string& command : commands)
        count += command.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return count;
}

class DCConnectToMeFloodTest : public HTTPEngineTest, public ::testing::WithParamInterface<double> {
protected:
    void SetUp() override {
        if (!DaemonPeer::available())
            GTEST_SKIP() << DaemonPeer::PROGRAM << " is not installed";
        if (!TestHub::available())
            GTEST_SKIP() << TestHub::PYTHON << " is not installed";
        ASSERT_TRUE(hub.started());
        resetManagers();
        HTTPEngineTest::SetUp();
    }

    void TearDown() override {
        HTTPEngineTest::TearDown();
        resetManagers();
    }

    static void resetManagers() {
        SearchManager::deleteInstance();
        ShareManager::deleteInstance();
        UploadManager::deleteInstance();
        VirtualFileManager::deleteInstance();
    }

    // Passive: every connection to the engine follows a $ConnectToMe.
    std::vector<engine_test::SettingValue> settings() const override {
        std::vector<engine_test::SettingValue> values = HTTPEngineTest::settings();
        values.push_back({"HubHost", "string", "127.0.0.1"});
        values.push_back({"HubPort", "int", std::to_string(hub.port())});
        values.push_back({"Nick", "string", ENGINE_NICK});
        values.push_back({"BindAddress", "string", "127.0.0.1"});
        values.push_back({"TCPPort", "int", "0"});
        values.push_back({"UDPPort", "int", "0"});
        values.push_back({"ConnectionMode", "string", "passive"});
        return values;
    }

    std::string hubUrl() const { return "dchub://127.0.0.1:" + std::to_string(hub.port()); }

    TestHub hub;
    TempDir peerHome;
};

TEST_P(DCConnectToMeFloodTest, AnActiveClientGetsTheFileWhileOtherAccountsFloodTheEngine) {
    const double perSecond = GetParam();
    const std::string content = pseudoRandom(FILE_SIZE, 4321);
    File::ensureDirectory(file("shared/"));
    const std::string path = file("shared/wanted.bin");
    {
        File out(path, File::WRITE, File::CREATE | File::TRUNCATE);
        out.write(content);
    }
    const std::string tth = TTHValue::calculate(Path(path, Path::TYPE_FILE)).toBase32();
    ASSERT_EQ("HTTP/1.1 200 OK",
              get(withToken("/share/add?name=wanted.bin&path=" + path + "&tth=" + tth)).statusLine);
    ASSERT_TRUE(hub.online(ENGINE_NICK));

    ConnectRequestFlood::Options flooding;
    flooding.targetNick = ENGINE_NICK;
    flooding.users = 4;
    flooding.perSecond = perSecond;
    ConnectRequestFlood flood(hub.port(), flooding);
    ASSERT_TRUE(flood.start());
    const auto lead = static_cast<size_t>(perSecond * FLOOD_LEAD_SECONDS);
    ASSERT_TRUE(flood.waitSent(lead, std::chrono::seconds(60)));

    DaemonPeer::Options options;
    options.nick = PEER_NICK;
    options.active = true;
    options.shareDir = peerHome.path() + "share/";
    options.downloadDir = peerHome.path() + "downloads/";
    File::ensureDirectory(options.shareDir);
    File::ensureDirectory(options.downloadDir);
    DaemonPeer peer(peerHome.path(), options);
    ASSERT_TRUE(peer.ready()) << peer.log();
    peer.call("hub.add", "{\"huburl\":\"" + hubUrl() + "\",\"enc\":\"\"}");
    ASSERT_TRUE(hub.online(PEER_NICK)) << peer.log();

    const std::string magnet =
        "magnet:?xt=urn:tree:tiger:" + tth + "&xl=" + std::to_string(FILE_SIZE) + "&dn=wanted.bin";
    peer.call("magnet.add", "{\"magnet\":\"" + magnet + "\",\"directory\":\"" + options.downloadDir + "\"}");
    // The client drops a search it cannot place yet; it is asked again
    // every two seconds, as its user would.
    const std::string search = "{\"searchstring\":\"" + tth +
                               "\",\"searchtype\":8,\"sizemode\":0,\"sizetype\":0,\"size\":0,\"huburls\":\"" +
                               hubUrl() + "\"}";
    const size_t floodBefore = flood.sent();
    const auto asked = std::chrono::steady_clock::now();
    auto nextSearch = asked;
    std::string downloaded;
    const bool arrived = engine_test::waitUntil(
        [&] {
            if (std::chrono::steady_clock::now() >= nextSearch) {
                peer.call("search.send", search);
                nextSearch = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            }
            downloaded = readAll(options.downloadDir + "wanted.bin");
            return downloaded.size() == content.size();
        },
        ARRIVAL_LIMIT);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    const size_t floodDuring = flood.sent() - floodBefore;
    flood.stop();
    const size_t requests = countStartingWith(hub.received(PEER_NICK), std::string("$ConnectToMe ") + ENGINE_NICK + " ");
    std::printf("flood of %.0f a second: the file %s after %.1f s; the client sent %zu $ConnectToMe, the flood %zu\n",
                perSecond, arrived ? "arrived" : "did not arrive", seconds, requests, floodDuring);
    ASSERT_TRUE(arrived) << "got " << downloaded.size() << " bytes in " << seconds << " s; the client sent "
                         << requests << " $ConnectToMe to the engine, the flood " << floodDuring << "\n"
                         << peer.log();
    EXPECT_TRUE(downloaded == content);
}

INSTANTIATE_TEST_SUITE_P(Rates, DCConnectToMeFloodTest, ::testing::Values(10.0, 50.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                             return "PerSecond" + std::to_string(static_cast<int>(info.param));
                         });

} // namespace
} // namespace http_test
