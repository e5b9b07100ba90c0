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
#include "downloads/RealClientTest.h"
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
// Each client uploads at this many KiB/s: alone it would need seconds for
// the file, far longer than the other takes to connect, so both give
// pieces however fast or loaded the machine is.
const int UPLOAD_KIB = 4096;

class DownloadRealSourcesTest : public RealClientTest,
                                public ::testing::WithParamInterface<const char*> {
protected:
    // Pieces big enough that the clients' cost per request does not rule,
    // small enough that both clients get many.
    int32_t largestPiece() const override { return PIECE; }
    int32_t smallestPiece() const override { return PIECE / 4; }

    std::string connectionMode() const override { return GetParam(); }
};

TEST_P(DownloadRealSourcesTest, MagnetIsFetchedFromTwoRealClientsVerifiedAndShared) {
    const std::string shareDir = file("source/");
    File::ensureDirectory(shareDir);
    const std::string bytes = sourceContent(FILE_SIZE, 23);
    const TTHValue tth = tthOfFile(shareDir + FILE_NAME, bytes);

    // Both hash at once; neither may be searched before its share is hashed.
    std::unique_ptr<DaemonPeer> alice = startDaemon("alice", shareDir, UPLOAD_KIB);
    std::unique_ptr<DaemonPeer> bob = startDaemon("bob", shareDir, UPLOAD_KIB);
    bringOnline(*alice, "alice");
    bringOnline(*bob, "bob");
    if (HasFatalFailure())
        return;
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
