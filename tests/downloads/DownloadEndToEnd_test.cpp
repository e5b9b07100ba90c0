// The whole road of one download, in one engine against the test hub on
// 127.0.0.1: a magnet through the API, a TTH search answered by two users
// of the hub, connections asked for through the hub, pieces fetched from
// both, the finished file renamed, listed as completed, hashed again and
// shared.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "downloads/HubDownloadTestSupport.h"
#include "downloads/HubSourcePeer.h"
#include "netcore/ClientBase.h"
#include "netcore/ClientManager.h"
#include "support/TimerLatenessProbe.h"
#include "virtualfile/VirtualFileSerializer.h"

namespace download_test {
namespace {

using chunk_test::exists;
using chunk_test::readFile;
using engine_test::waitUntil;

// Whether the answer's XML lists the text (a TTH, a path) as an element's.
bool lists(const std::string& body, const std::string& element, const std::string& text) {
    return body.find("<" + element + ">" + text + "</" + element + ">") != std::string::npos;
}

class DownloadEndToEndTest : public HubDownloadTest, public ::testing::WithParamInterface<const char*> {
protected:
    std::string connectionMode() const override { return GetParam(); }
    // An active engine gives this address in its searches and connection
    // requests.
    std::vector<engine_test::SettingValue> extraSettings() const override {
        if (connectionMode() == "active")
            return {{"ExternalIp", "string", "127.0.0.1"}};
        return {};
    }
};

TEST_P(DownloadEndToEndTest, MagnetIsFetchedFromTwoHubUsersVerifiedAndShared) {
    const size_t size = 48 * CHUNK + 12345; // the last piece is short
    const std::string bytes = sourceContent(size, 11);
    const TTHValue tth = tthOfFile(file("original.bin"), bytes);
    HubSourcePeer alice(hub->port(), "alice", bytes, tth.toBase32());
    HubSourcePeer bob(hub->port(), "bob", bytes, tth.toBase32());
    // Both hold their answers until each has been asked for a piece, so
    // that neither can fetch the whole file before the other is connected.
    alice.answerOnly(0);
    bob.answerOnly(0);
    ASSERT_TRUE(alice.start());
    ASSERT_TRUE(bob.start());
    const std::string engineNick = waitEngineOnline({"alice", "bob"});
    ASSERT_FALSE(engineNick.empty());

    ASSERT_EQ("200", status("/downloads/add?" + magnet(tth, "movie.bin", size)));
    ASSERT_TRUE(waitUntil([&] { return alice.requestCount() > 0 && bob.requestCount() > 0; }))
        << "searches answered: " << alice.searchesAnswered() << "/" << bob.searchesAnswered();
    // Pieces are asked for only once the data file is open.
    EXPECT_TRUE(exists(downloaded("movie.bin.part")));
    // A passive engine's search names it and comes back through the hub;
    // an active one's gives its UDP address.
    EXPECT_EQ(connectionMode() == std::string("passive") ? engineNick : std::string(), alice.searcher());
    alice.release();
    bob.release();

    ASSERT_TRUE(waitUntil([&] {
        return lists(get(withToken("/downloads/completed/list")).body, "TTH", tth.toBase32());
    }));
    EXPECT_TRUE(bytes == readFile(downloaded("movie.bin"))) << "the file differs from the source";
    EXPECT_FALSE(exists(downloaded("movie.bin.part")));
    EXPECT_FALSE(lists(get(withToken("/downloads/list")).body, "TTH", tth.toBase32()));
    // Shared once its hash has been checked again on the share thread.
    EXPECT_TRUE(waitUntil([&] {
        return lists(get(withToken("/share/list")).body, "Path", downloaded("movie.bin"));
    }));
    // The state file goes on the sync thread, which the share does not wait for.
    EXPECT_TRUE(waitUntil([&] { return !exists(VirtualFileSerializer::InfoFile(tth)); }));
    EXPECT_GT(alice.servedBytes(), 0u);
    EXPECT_GT(bob.servedBytes(), 0u);
    EXPECT_GE(alice.servedBytes() + bob.servedBytes(), size);
    EXPECT_EQ(0u, alice.badRequests() + bob.badRequests());
}

INSTANTIATE_TEST_SUITE_P(Modes, DownloadEndToEndTest, ::testing::Values("passive", "active"));

// A magnet's name with a right-to-left override would list and save
// "holiday_photo<RLO>gpj.exe" as what reads "holiday_photoexe.jpg": the
// file is made, fetched and finished under the name without it.
using DownloadNameTest = HubDownloadTest;

TEST_F(DownloadNameTest, RightToLeftOverrideInAMagnetNameNeverReachesTheDisk) {
    const size_t size = 2 * CHUNK + 5;
    const std::string bytes = sourceContent(size, 7);
    const TTHValue tth = tthOfFile(file("original.bin"), bytes);
    HubSourcePeer source(hub->port(), "source", bytes, tth.toBase32());
    ASSERT_TRUE(source.start());
    ASSERT_FALSE(waitEngineOnline({"source"}).empty());

    ASSERT_EQ("200", status("/downloads/add?" + magnet(tth, "holiday_photo%E2%80%AEgpj.exe", size)));
    EXPECT_TRUE(lists(get(withToken("/downloads/list")).body, "FileName", "holiday_photogpj.exe"));
    ASSERT_TRUE(waitUntil([&] {
        return lists(get(withToken("/downloads/completed/list")).body, "FileName",
                     "holiday_photogpj.exe");
    }));
    EXPECT_TRUE(bytes == readFile(downloaded("holiday_photogpj.exe"))) << "the file differs";
    for (const auto& entry : std::filesystem::directory_iterator(downloaded(""))) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(std::string::npos, name.find("\u202E")) << name;
    }
}

// DownloadSpeed limits what the engine asks for, piece by piece, whatever
// the source could give.
class DownloadSpeedLimitTest : public HubDownloadTest {
protected:
    static const int64_t LIMIT = 1000000;
    std::vector<engine_test::SettingValue> extraSettings() const override {
        return {{"DownloadSpeed", "int64", std::to_string(LIMIT)}};
    }
};

TEST_F(DownloadSpeedLimitTest, RateStaysWithinTheLimitAndLosesOnlyWhatLateTimersCost) {
    const std::chrono::milliseconds settle(1500);
    const std::chrono::seconds window(8);
    // More than the window can fetch at the limit, so the file never ends
    // inside it.
    const size_t size = 14 * 1000 * 1000;
    const std::string bytes = sourceContent(size, 5);
    const TTHValue tth = tthOfFile(file("original.bin"), bytes);
    HubSourcePeer source(hub->port(), "fast", bytes, tth.toBase32());
    ASSERT_TRUE(source.start());
    ASSERT_FALSE(waitEngineOnline({"fast"}).empty());
    // Ten firings per tick of the download manager: a stall of the loop
    // that makes a tick late shows in the probe whatever its moment.
    const ClientBase* dc = ClientManager::instance()->getClient("DCClient");
    ASSERT_TRUE(dc && dc->getPoller());
    TimerLatenessProbe lateness(*dc->getPoller(), std::chrono::milliseconds(100));
    ASSERT_TRUE(lateness.start());
    ASSERT_EQ("200", status("/downloads/add?" + magnet(tth, "limited.bin", size)));
    ASSERT_TRUE(waitUntil([&] { return source.servedBytes() > 0; }));

    // The engine starts limited pieces on its one-second tick and after each
    // finished piece, so bytes come in bursts right after each tick (the
    // first byte came with one). Both ends of the window lie halfway between
    // two ticks, and the window spans whole seconds. The window is the measurement,
    // so the test sleeps through it.
    std::this_thread::sleep_for(settle);
    lateness.restart();
    const uint64_t before = source.servedBytes();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(start + window);
    const uint64_t after = source.servedBytes();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const TimerLatenessProbe::Lateness late = lateness.measured();
    const double rate = static_cast<double>(after - before) / seconds;
    EXPECT_LE(rate, 1.1 * LIMIT) << rate << " bytes/s";
    // Below the limit only by what ticks that came late cost (a tick's
    // credit is capped, so a late one loses its lateness), one piece at
    // the window's edge, and a twentieth: on a machine whose every core is
    // busy the source's thread and the loop take turns late too, the
    // bytes come in bursts the guard against 1.5 times the limit holds a
    // piece back for, and no probe on the loop sees that. A piece lost at
    // every tick still costs more.
    const double lost = std::chrono::duration<double>(late.lost()).count();
    const double LOADED_MACHINE_SHARE = 0.05;
    const double least = (LIMIT * (seconds - lost) - CHUNK) / seconds - LOADED_MACHINE_SHARE * LIMIT;
    EXPECT_GE(rate, least) << rate << " bytes/s; timers came " << late.total.count()
                           << " us late in all over " << late.firings << " firings, "
                           << late.worst.count() << " us at worst";
    EXPECT_LT(after, size);
}

} // namespace
} // namespace download_test
