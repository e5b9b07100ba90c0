// A passive engine's own download from an active real client
// (eiskaltdcpp-daemon) while four other hub accounts flood the engine with
// $ConnectToMe to closed ports, 10 or 50 a second: the client answers the
// engine's first $RevConnectToMe with a $ConnectToMe, and that one is
// followed, so the download starts before the engine asks a second time
// (its scheduler asks a source again 21 s later at the soonest).

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "File.h"
#include "downloads/DownloadManager.h"
#include "downloads/HubDownloadTestSupport.h"
#include "downloads/RealClientSupport.h"
#include "downloads/RealClientTest.h"
#include "support/ConnectRequestFlood.h"

namespace download_test {
namespace {

using dc_test::DaemonPeer;
using nmdc_test::ConnectRequestFlood;

const char* const CLIENT_NICK = "source";
const size_t FILE_SIZE = 2 * 1024 * 1024 + 9;
// The flood runs this long before the download is added: long enough to
// spend every burst a budget starts with.
const double FLOOD_LEAD_SECONDS = 5;
// Far beyond the second $RevConnectToMe (21 s after the first).
const std::chrono::seconds START_LIMIT(60);

class DownloadConnectToMeFloodTest : public RealClientTest, public ::testing::WithParamInterface<double> {
protected:
    int32_t largestPiece() const override { return 1024 * 1024; }
    int32_t smallestPiece() const override { return 64 * 1024; }
    std::string connectionMode() const override { return "passive"; }

    // Bytes of the download written, or the whole file once it is done.
    uint64_t written(const TTHValue& tth, uint64_t size) {
        auto seen = std::make_shared<uint64_t>(0);
        EXPECT_TRUE(onEngineLoop([seen, tth, size] {
            const Download* download = DownloadManager::instance()->getDownload(tth);
            *seen = download ? download->downloadedSize() : size;
        }));
        return *seen;
    }

    bool completed(const TTHValue& tth) {
        return lists(get(withToken("/downloads/completed/list")).body, "TTH", tth.toBase32());
    }
};

TEST_P(DownloadConnectToMeFloodTest, TheDownloadStartsOnTheFirstConnectRequestWhileOthersFlood) {
    const double perSecond = GetParam();
    const std::string shareDir = file("source/");
    File::ensureDirectory(shareDir);
    const std::string content = sourceContent(FILE_SIZE, 77);
    const TTHValue tth = tthOfFile(shareDir + "flooded.bin", content);
    std::unique_ptr<DaemonPeer> source = startDaemon(CLIENT_NICK, shareDir);
    bringOnline(*source, CLIENT_NICK);
    if (HasFatalFailure())
        return;
    const std::string engineNick = waitEngineOnline({CLIENT_NICK});
    ASSERT_FALSE(engineNick.empty());

    ConnectRequestFlood::Options flooding;
    flooding.targetNick = engineNick;
    flooding.users = 4;
    flooding.perSecond = perSecond;
    ConnectRequestFlood flood(hub->port(), flooding);
    ASSERT_TRUE(flood.start());
    ASSERT_TRUE(flood.waitSent(static_cast<size_t>(perSecond * FLOOD_LEAD_SECONDS), std::chrono::seconds(60)));

    ASSERT_EQ("200", status("/downloads/add?" + magnet(tth, "flooded.bin", FILE_SIZE)));
    ASSERT_TRUE(hub->waitFor(engineNick, "$RevConnectToMe " + engineNick + " " + CLIENT_NICK + "|", 60))
        << "the engine never asked the source";
    const auto firstAsked = std::chrono::steady_clock::now();
    size_t requestsAtStart = 0;
    const bool started = engine_test::waitUntil(
        [&] {
            requestsAtStart = connectionRequests(*hub, engineNick, CLIENT_NICK);
            return written(tth, FILE_SIZE) > 0;
        },
        START_LIMIT);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstAsked).count();
    std::printf("flood of %.0f a second: the download %s %.1f s after the first $RevConnectToMe, "
                "after %zu of them; the flood sent %zu\n",
                perSecond, started ? "started" : "had not started", seconds, requestsAtStart, flood.sent());
    ASSERT_TRUE(started) << "no byte came from the source within " << START_LIMIT.count() << " s; the engine asked "
                         << requestsAtStart << " times";
    EXPECT_EQ(1u, requestsAtStart) << "the source's answer to the first $RevConnectToMe was not followed";
    flood.stop();
    ASSERT_TRUE(engine_test::waitUntil([&] { return completed(tth); })) << get(withToken("/downloads/list")).body;
    EXPECT_TRUE(content == chunk_test::readFile(downloaded("flooded.bin")));
}

INSTANTIATE_TEST_SUITE_P(Rates, DownloadConnectToMeFloodTest, ::testing::Values(10.0, 50.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                             return "PerSecond" + std::to_string(static_cast<int>(info.param));
                         });

} // namespace
} // namespace download_test
