// One download from two real Direct Connect clients (eiskaltdcpp-daemon from
// the system's packages) on the test hub, all on 127.0.0.1: both share the
// same file, the engine in this process gets its magnet through the API,
// finds both by a TTH search, fetches pieces from both, and the finished
// file is renamed, listed as completed, hashed again and shared.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "File.h"
#include "clients/dc/DaemonPeer.h"
#include "downloads/HubDownloadTestSupport.h"
#include "virtualfile/VirtualFileSerializer.h"

namespace download_test {
namespace {

using chunk_test::exists;
using chunk_test::readFile;
using dc_test::DaemonPeer;
using engine_test::waitUntil;

// Large enough that the file takes many pieces from each client, small
// enough that the whole road, hashing three times included, stays within
// seconds also under sanitizers.
const size_t FILE_SIZE = 32 * 1024 * 1024 + 4321;
const char* const FILE_NAME = "movie.bin";
const int32_t PIECE = 1024 * 1024;

bool lists(const std::string& body, const std::string& element, const std::string& text) {
    return body.find("<" + element + ">" + text + "</" + element + ">") != std::string::npos;
}

// A number the client's JSON-RPC answer gives as "key":"<digits>".
uint64_t jsonNumber(const std::string& body, const std::string& key) {
    const std::string quoted = "\"" + key + "\":\"";
    const size_t at = body.find(quoted);
    if (at == std::string::npos)
        return 0;
    return std::strtoull(body.c_str() + at + quoted.size(), nullptr, 10);
}

// One real client sharing `shareDir`, with folders of its own under `dir`.
std::unique_ptr<DaemonPeer> startClient(const std::string& dir, const std::string& nick,
                                        const std::string& shareDir) {
    File::ensureDirectory(dir + "downloads/");
    DaemonPeer::Options options;
    options.nick = nick;
    options.active = true;
    options.shareDir = shareDir;
    options.downloadDir = dir + "downloads/";
    return std::make_unique<DaemonPeer>(dir, options);
}

// The client holds its first hashing back for a while after start; its
// "hash.pause" call toggles that hold. Hashed means the hasher is idle with
// nothing left and the share no longer listed as "0 B".
bool waitHashed(DaemonPeer& client) {
    if (client.call("hash.status", "{}").find("\"status\":\"pause\"") != std::string::npos)
        client.call("hash.pause", "{}");
    return waitUntil([&] {
        const std::string status = client.call("hash.status", "{}");
        const std::string shared = client.call("share.list", "{}");
        return status.find("\"status\":\"idle\"") != std::string::npos &&
               status.find("\"filesleft\":0") != std::string::npos &&
               status.find("\"bytesleft\":0") != std::string::npos && !shared.empty() &&
               shared.find(" 0 B") == std::string::npos && shared.find("share0 B") == std::string::npos;
    });
}

uint64_t uploadedBytes(DaemonPeer& client) { return jsonNumber(client.call("show.ratio", "{}"), "up_bytes"); }

// Whether the engine asked the nick to connect, either way round.
bool askedToConnect(nmdc_test::TestHub& hub, const std::string& engineNick, const std::string& nick) {
    for (const std::string& command : hub.received(engineNick)) {
        if (command.compare(0, 13 + nick.size() + 1, "$ConnectToMe " + nick + " ") == 0 ||
            command == "$RevConnectToMe " + engineNick + " " + nick + "|")
            return true;
    }
    return false;
}

class DownloadRealSourcesTest : public HubDownloadTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        if (!DaemonPeer::available())
            GTEST_SKIP() << DaemonPeer::PROGRAM << " is not installed";
        HubDownloadTest::SetUp();
    }

    // Pieces big enough that the clients' cost per request does not rule,
    // small enough that both clients get many.
    std::vector<engine_test::SettingValue> settings() const override {
        std::vector<engine_test::SettingValue> values = HubDownloadTest::settings();
        for (engine_test::SettingValue& value : values) {
            if (value.tag == "DownloadMaxChunkSize")
                value.value = std::to_string(PIECE);
            else if (value.tag == "DownloadMinChunkSize")
                value.value = std::to_string(PIECE / 4);
        }
        return values;
    }

    std::string connectionMode() const override { return GetParam(); }
    std::vector<engine_test::SettingValue> extraSettings() const override {
        if (connectionMode() == "active")
            return {{"ExternalIp", "string", "127.0.0.1"}};
        return {};
    }

    std::string hubUrl() const { return "dchub://127.0.0.1:" + std::to_string(hub->port()); }
};

TEST_P(DownloadRealSourcesTest, MagnetIsFetchedFromTwoRealClientsVerifiedAndShared) {
    const std::string shareDir = file("source/");
    File::ensureDirectory(shareDir);
    const std::string bytes = sourceContent(FILE_SIZE, 23);
    const TTHValue tth = tthOfFile(shareDir + FILE_NAME, bytes);

    std::unique_ptr<DaemonPeer> alice = startClient(file("alice/"), "alice", shareDir);
    std::unique_ptr<DaemonPeer> bob = startClient(file("bob/"), "bob", shareDir);
    ASSERT_TRUE(alice->ready()) << alice->log();
    ASSERT_TRUE(bob->ready()) << bob->log();
    // Neither may be searched before its share is hashed: an unanswered
    // search leaves the engine waiting for its next search.
    ASSERT_TRUE(waitHashed(*alice)) << alice->call("hash.status", "{}");
    ASSERT_TRUE(waitHashed(*bob)) << bob->call("hash.status", "{}");
    alice->call("hub.add", "{\"huburl\":\"" + hubUrl() + "\",\"enc\":\"\"}");
    bob->call("hub.add", "{\"huburl\":\"" + hubUrl() + "\",\"enc\":\"\"}");
    ASSERT_TRUE(hub->online("alice")) << alice->log();
    ASSERT_TRUE(hub->online("bob")) << bob->log();
    const std::string engineNick = waitEngineOnline({"alice", "bob"});
    ASSERT_FALSE(engineNick.empty());

    ASSERT_EQ("200", status("/downloads/add?" + magnet(tth, FILE_NAME, FILE_SIZE)));
    ASSERT_TRUE(waitUntil([&] {
        return lists(get(withToken("/downloads/completed/list")).body, "TTH", tth.toBase32());
    })) << get(withToken("/downloads/list")).body;
    EXPECT_TRUE(bytes == readFile(downloaded(FILE_NAME))) << "the file differs from the source";
    EXPECT_FALSE(exists(downloaded(std::string(FILE_NAME) + ".part")));
    EXPECT_FALSE(lists(get(withToken("/downloads/list")).body, "TTH", tth.toBase32()));
    EXPECT_TRUE(waitUntil([&] {
        return lists(get(withToken("/share/list")).body, "Path", downloaded(FILE_NAME));
    }));
    EXPECT_FALSE(exists(VirtualFileSerializer::InfoFile(tth)));

    // Both clients were found, asked and gave pieces. A client counts an
    // upload once its connection has ended, hence the wait.
    EXPECT_TRUE(askedToConnect(*hub, engineNick, "alice"));
    EXPECT_TRUE(askedToConnect(*hub, engineNick, "bob"));
    uint64_t fromAlice = 0;
    uint64_t fromBob = 0;
    EXPECT_TRUE(waitUntil([&] {
        fromAlice = uploadedBytes(*alice);
        fromBob = uploadedBytes(*bob);
        return fromAlice > 0 && fromBob > 0 && fromAlice + fromBob >= FILE_SIZE;
    })) << "alice gave " << fromAlice << ", bob " << fromBob;
}

INSTANTIATE_TEST_SUITE_P(Modes, DownloadRealSourcesTest, ::testing::Values("passive", "active"));

} // namespace
} // namespace download_test
