// A passive engine's own downloads from active real clients
// (eiskaltdcpp-daemon, three of them, a file from each) while four other hub
// accounts flood the engine with $ConnectToMe to closed ports, 10 or 50 a
// second: each client answers the engine's first $RevConnectToMe with a
// $ConnectToMe, and that one is followed, so each download starts before
// the engine asks a second time (its scheduler asks a source again 21 s
// later at the soonest).

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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

const size_t FILE_SIZE = 2 * 1024 * 1024 + 9;
// Each source's answer is one chance: on the engine with only the shared
// budget, one of them got a token now and then at 10 a second.
const size_t SOURCES = 3;
// The flood runs this long before the download is added: long enough to
// spend every burst a budget starts with.
const double FLOOD_LEAD_SECONDS = 5;
// From the downloads' start: their searches, each a few seconds apart,
// and far beyond the second $RevConnectToMe to a source (21 s after its
// first).
const std::chrono::seconds START_LIMIT(75);

// An active client that shares a file of its own; how often the engine had
// asked it to connect when its download started (0: not yet).
struct Source {
    std::string nick;
    std::string name;
    std::string content;
    TTHValue tth;
    std::unique_ptr<DaemonPeer> client;
    size_t requestsAtStart = 0;
    // Seconds from the downloads' start: its first $RevConnectToMe seen at
    // the hub, its first byte written (-1: not yet).
    double askedAt = -1;
    double startedAt = -1;
};

class DownloadConnectToMeFloodTest : public RealClientTest, public ::testing::WithParamInterface<double> {
protected:
    int32_t largestPiece() const override { return 1024 * 1024; }
    int32_t smallestPiece() const override { return 64 * 1024; }
    std::string connectionMode() const override { return "passive"; }

    // The three searches a few seconds apart rather than the default's.
    std::vector<engine_test::SettingValue> settings() const override {
        std::vector<engine_test::SettingValue> values = RealClientTest::settings();
        values.push_back({"MinSearchInterval", "int", "2"});
        return values;
    }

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

TEST_P(DownloadConnectToMeFloodTest, EachDownloadStartsOnTheFirstConnectRequestWhileOthersFlood) {
    const double perSecond = GetParam();
    std::vector<Source> sources(SOURCES);
    std::vector<std::string> nicks;
    for (size_t i = 0; i < SOURCES; ++i) {
        Source& source = sources[i];
        source.nick = "source" + std::to_string(i);
        source.name = "flooded" + std::to_string(i) + ".bin";
        const std::string shareDir = file(source.nick + "-share/");
        File::ensureDirectory(shareDir);
        source.content = sourceContent(FILE_SIZE + i, 77 + static_cast<uint32_t>(i));
        source.tth = tthOfFile(shareDir + source.name, source.content);
        source.client = startDaemon(source.nick, shareDir);
        nicks.push_back(source.nick);
    }
    for (Source& source : sources) {
        bringOnline(*source.client, source.nick);
        if (HasFatalFailure())
            return;
    }
    const std::string engineNick = waitEngineOnline(nicks);
    ASSERT_FALSE(engineNick.empty());

    ConnectRequestFlood::Options flooding;
    flooding.targetNick = engineNick;
    flooding.users = 4;
    flooding.perSecond = perSecond;
    ConnectRequestFlood flood(hub->port(), flooding);
    ASSERT_TRUE(flood.start());
    ASSERT_TRUE(flood.waitSent(static_cast<size_t>(perSecond * FLOOD_LEAD_SECONDS), std::chrono::seconds(60)));

    for (const Source& source : sources)
        ASSERT_EQ("200", status("/downloads/add?" + magnet(source.tth, source.name, source.content.size())));
    const auto added = std::chrono::steady_clock::now();
    auto secondsSinceAdded = [added] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - added).count();
    };
    const bool allStarted = engine_test::waitUntil(
        [&] {
            bool all = true;
            for (Source& source : sources) {
                if (source.requestsAtStart != 0)
                    continue;
                const size_t requests = connectionRequests(*hub, engineNick, source.nick);
                if (requests > 0 && source.askedAt < 0)
                    source.askedAt = secondsSinceAdded();
                if (written(source.tth, source.content.size()) > 0 && requests > 0) {
                    source.requestsAtStart = requests;
                    source.startedAt = secondsSinceAdded();
                } else {
                    all = false;
                }
            }
            return all;
        },
        START_LIMIT);
    std::printf("flood of %.0f a second (%zu sent): ", perSecond, flood.sent());
    for (const Source& source : sources)
        std::printf("%s asked at %.1f s, started at %.1f s after %zu request(s); ", source.nick.c_str(),
                    source.askedAt, source.startedAt, source.requestsAtStart);
    std::printf("\n");
    for (const Source& source : sources) {
        SCOPED_TRACE(source.nick);
        EXPECT_NE(0u, source.requestsAtStart) << "no byte came within " << START_LIMIT.count() << " s";
        EXPECT_GE(1u, source.requestsAtStart) << "the source's answer to the first $RevConnectToMe was not followed";
    }
    ASSERT_TRUE(allStarted);
    flood.stop();
    for (const Source& source : sources) {
        ASSERT_TRUE(engine_test::waitUntil([&] { return completed(source.tth); }))
            << get(withToken("/downloads/list")).body;
        EXPECT_TRUE(source.content == chunk_test::readFile(downloaded(source.name))) << source.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, DownloadConnectToMeFloodTest, ::testing::Values(10.0, 50.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                             return "PerSecond" + std::to_string(static_cast<int>(info.param));
                         });

} // namespace
} // namespace download_test
