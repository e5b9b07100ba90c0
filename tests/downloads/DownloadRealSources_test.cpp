// One download from two real Direct Connect clients (eiskaltdcpp-daemon from
// the system's packages) on the test hub, all on 127.0.0.1: both share the
// same file, the engine in this process gets its magnet through the API,
// finds both by a TTH search, fetches pieces from both, and the finished
// file is renamed, listed as completed, hashed again and shared.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "File.h"
#include "clients/dc/DaemonPeer.h"
#include "downloads/HubDownloadTestSupport.h"
#include "downloads/RealClientSupport.h"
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
    EXPECT_GT(connectionRequests(*hub, engineNick, "alice"), 0u);
    EXPECT_GT(connectionRequests(*hub, engineNick, "bob"), 0u);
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
