// Hub users that flood the engine with $ConnectToMe (to closed ports) do not
// keep real clients' requests from being followed: each of three active
// eiskaltdcpp-daemons asking the passive engine for a file sends one
// $ConnectToMe through the hub, and every file arrives while four other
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
#include "clients/dc/DaemonPeerHubTest.h"
#include "support/ConnectRequestFlood.h"
#include "support/NmdcTestHub.h"

namespace http_test {
namespace {

using dc_test::DaemonPeer;
using nmdc_test::ConnectRequestFlood;
using nmdc_test::TestHub;

const char* const PEER_NICK = "realpeer";
const size_t FILE_SIZE = 1024 * 1024 + 77;
// Each client's one $ConnectToMe is one chance: on the engine with only the
// shared budget, one of them got a token now and then at 10 a second.
const size_t CLIENTS = 3;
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

// A client that asks the engine for a file of its own.
struct Asker {
    std::string nick;
    std::string name;
    std::string content;
    std::string tth;
    std::string downloadDir;
    std::unique_ptr<TempDir> home;
    std::unique_ptr<DaemonPeer> peer;
};

class DCConnectToMeFloodTest : public DaemonPeerHubTest, public ::testing::WithParamInterface<double> {
protected:
    // Passive: every connection to the engine follows a $ConnectToMe.
    std::vector<engine_test::SettingValue> settings() const override { return hubSettings(false); }
};

TEST_P(DCConnectToMeFloodTest, ActiveClientsGetTheirFilesWhileOtherAccountsFloodTheEngine) {
    const double perSecond = GetParam();
    File::ensureDirectory(file("shared/"));
    std::vector<Asker> askers(CLIENTS);
    for (size_t i = 0; i < CLIENTS; ++i) {
        Asker& asker = askers[i];
        asker.name = "wanted" + std::to_string(i) + ".bin";
        asker.content = pseudoRandom(FILE_SIZE + i, 4321 + static_cast<uint32_t>(i));
        const std::string path = file("shared/" + asker.name);
        {
            File out(path, File::WRITE, File::CREATE | File::TRUNCATE);
            out.write(asker.content);
        }
        asker.tth = TTHValue::calculate(Path(path, Path::TYPE_FILE)).toBase32();
        ASSERT_EQ("HTTP/1.1 200 OK",
                  get(withToken("/share/add?name=" + asker.name + "&path=" + path + "&tth=" + asker.tth)).statusLine);
    }
    ASSERT_TRUE(hub.online(ENGINE_NICK));

    ConnectRequestFlood::Options flooding;
    flooding.targetNick = ENGINE_NICK;
    flooding.users = 4;
    flooding.perSecond = perSecond;
    ConnectRequestFlood flood(hub.port(), flooding);
    ASSERT_TRUE(flood.start());
    const auto lead = static_cast<size_t>(perSecond * FLOOD_LEAD_SECONDS);
    ASSERT_TRUE(flood.waitSent(lead, std::chrono::seconds(60)));

    for (size_t i = 0; i < CLIENTS; ++i) {
        Asker& asker = askers[i];
        asker.nick = std::string(PEER_NICK) + std::to_string(i);
        asker.home = std::make_unique<TempDir>();
        DaemonPeer::Options options;
        options.nick = asker.nick;
        options.active = true;
        options.shareDir = asker.home->path() + "share/";
        options.downloadDir = asker.home->path() + "downloads/";
        File::ensureDirectory(options.shareDir);
        File::ensureDirectory(options.downloadDir);
        asker.downloadDir = options.downloadDir;
        asker.peer = std::make_unique<DaemonPeer>(asker.home->path(), options);
    }
    for (Asker& asker : askers) {
        ASSERT_TRUE(asker.peer->ready()) << asker.peer->log();
        asker.peer->call("hub.add", "{\"huburl\":\"" + hubUrl() + "\",\"enc\":\"\"}");
    }
    for (Asker& asker : askers) {
        ASSERT_TRUE(hub.online(asker.nick)) << asker.peer->log();
        const std::string magnet = "magnet:?xt=urn:tree:tiger:" + asker.tth +
                                   "&xl=" + std::to_string(asker.content.size()) + "&dn=" + asker.name;
        asker.peer->call("magnet.add",
                         "{\"magnet\":\"" + magnet + "\",\"directory\":\"" + asker.downloadDir + "\"}");
    }

    // A client drops a search it cannot place yet; each is asked again
    // every two seconds, as its user would.
    const size_t floodBefore = flood.sent();
    const auto asked = std::chrono::steady_clock::now();
    auto nextSearch = asked;
    auto arrived = [](const Asker& asker) {
        return readAll(asker.downloadDir + asker.name).size() == asker.content.size();
    };
    const bool allArrived = engine_test::waitUntil(
        [&] {
            const bool searchNow = std::chrono::steady_clock::now() >= nextSearch;
            if (searchNow)
                nextSearch = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            bool all = true;
            for (Asker& asker : askers) {
                if (arrived(asker))
                    continue;
                all = false;
                if (searchNow)
                    asker.peer->call("search.send", "{\"searchstring\":\"" + asker.tth +
                                                        "\",\"searchtype\":8,\"sizemode\":0,\"sizetype\":0,"
                                                        "\"size\":0,\"huburls\":\"" +
                                                        hubUrl() + "\"}");
            }
            return all;
        },
        ARRIVAL_LIMIT);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    const size_t floodDuring = flood.sent() - floodBefore;
    flood.stop();
    size_t got = 0;
    for (Asker& asker : askers) {
        const bool came = arrived(asker);
        got += came ? 1 : 0;
        const size_t requests =
            countStartingWith(hub.received(asker.nick), std::string("$ConnectToMe ") + ENGINE_NICK + " ");
        EXPECT_TRUE(came) << asker.nick << " sent " << requests << " $ConnectToMe to the engine and got no file\n"
                          << asker.peer->log();
        EXPECT_TRUE(!came || readAll(asker.downloadDir + asker.name) == asker.content) << asker.nick;
    }
    std::printf("flood of %.0f a second (%zu during the wait): %zu of %zu files arrived, after %.1f s\n", perSecond,
                floodDuring, got, CLIENTS, seconds);
    EXPECT_TRUE(allArrived);
}

INSTANTIATE_TEST_SUITE_P(Rates, DCConnectToMeFloodTest, ::testing::Values(10.0, 50.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                             return "PerSecond" + std::to_string(static_cast<int>(info.param));
                         });

} // namespace
} // namespace http_test
