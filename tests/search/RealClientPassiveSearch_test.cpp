// Searches of an engine that never learns its own address: the test hub
// sends no $UserIP (as many hubs do for clients that do not ask), and the
// engine is passive, set so or decided by the automatic mode for want of a
// port check. A real Direct Connect client (eiskaltdcpp-daemon from the
// system's packages) shares a file; all on 127.0.0.1. Its answers come back
// relayed by the hub: a magnet's TTH search finds it as a source and the
// file arrives byte-equal, and a text search lists it through the API.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "File.h"
#include "clients/dc/DaemonPeer.h"
#include "downloads/HubDownloadTestSupport.h"
#include "downloads/RealClientSupport.h"
#include "downloads/RealClientTest.h"

namespace download_test {
namespace {

using chunk_test::readFile;
using dc_test::DaemonPeer;
using engine_test::waitUntil;

const size_t FILE_SIZE = 3 * 1024 * 1024 + 777;
const char* const FILE_NAME = "passive-film.bin";
const char* const PEER = "alice";

class RealClientPassiveSearchTest : public RealClientTest,
                                    public ::testing::WithParamInterface<const char*> {
protected:
    int32_t largestPiece() const override { return 1024 * 1024; }
    int32_t smallestPiece() const override { return 256 * 1024; }

    std::string connectionMode() const override { return GetParam(); }
    std::vector<std::string> hubArguments() const override { return {"--no-user-ip"}; }
    // Short search turns, so that the text search after the magnet's TTH
    // search does not wait the default half minute.
    std::vector<engine_test::SettingValue> extraSettings() const override {
        return {{"MinSearchInterval", "int", "2"}};
    }

    std::string statusOf(const std::string& element) {
        const std::string body = get(withToken("/status")).body;
        const size_t start = body.find("<" + element + ">");
        const size_t end = body.find("</" + element + ">");
        if (start == std::string::npos || end == std::string::npos)
            return std::string();
        return body.substr(start + element.size() + 2, end - start - element.size() - 2);
    }
};

TEST_P(RealClientPassiveSearchTest, PassiveEngineWithoutItsAddressSearchesAndDownloads) {
    const std::string shareDir = file("source/");
    File::ensureDirectory(shareDir);
    const std::string bytes = sourceContent(FILE_SIZE, 41);
    const TTHValue tth = tthOfFile(shareDir + FILE_NAME, bytes);
    std::unique_ptr<DaemonPeer> alice = startDaemon(PEER, shareDir);
    bringOnline(*alice, PEER);
    if (HasFatalFailure())
        return;
    const std::string engineNick = waitEngineOnline({PEER});
    ASSERT_FALSE(engineNick.empty());
    ASSERT_TRUE(hub->online(engineNick));
    ASSERT_TRUE(waitUntil([&] { return statusOf("HubMode") == "passive"; })) << statusOf("HubMode");

    // The magnet's TTH search goes out passive, and the relayed answer
    // makes the client a source.
    ASSERT_EQ("200", status("/downloads/add?" + magnet(tth, FILE_NAME, FILE_SIZE)));
    EXPECT_TRUE(hub->waitFor(engineNick, "$Search Hub:" + engineNick + " F?F?0?9?TTH:" + tth.toBase32()));
    ASSERT_TRUE(waitUntil([&] {
        return lists(get(withToken("/downloads/completed/list")).body, "TTH", tth.toBase32());
    })) << get(withToken("/downloads/list")).body;
    EXPECT_TRUE(bytes == readFile(downloaded(FILE_NAME))) << "the file differs from the source";
    EXPECT_GT(connectionRequests(*hub, engineNick, PEER), 0u);

    // A text search lists the client's file.
    const std::string id = startSearch("/search/add?type=ANY&q=passive-film");
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(hub->waitFor(engineNick, "$Search Hub:" + engineNick + " F?F?0?1?passive-film|"));
    std::string results;
    EXPECT_TRUE(waitUntil([&] {
        results += get(withToken("/search/get?id=" + id)).body;
        return lists(results, "Name", FILE_NAME) && lists(results, "Nick", PEER) &&
               lists(results, "TTH", tth.toBase32());
    })) << results;
}

INSTANTIATE_TEST_SUITE_P(Modes, RealClientPassiveSearchTest, ::testing::Values("passive", "auto"));

} // namespace
} // namespace download_test
