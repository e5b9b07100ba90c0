// A search of several words against a real Direct Connect client
// (eiskaltdcpp-daemon from the system's packages) on the test hub, all on
// 127.0.0.1, the engine active and passive. The client shares films whose
// names join a title's words as the network does: with dots, underscores,
// other words between or in the other order. Every name holding each word
// of the search is listed under "Results"; a name missing a word is not.

#include <iterator>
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

using dc_test::DaemonPeer;
using engine_test::waitUntil;

const char* const PEER = "alice";

const char* const HOLD_BOTH_WORDS[] = {"The Night Train.mkv", "Night.Train.2018.mp4",
                                       "night_train_1998.avi", "Train.Night.Express.mp4"};
const char* const MISS_A_WORD[] = {"Night.Shift.mp4", "Day.Train.mp4"};

// The text between <element> and </element>, empty when absent.
std::string section(const std::string& body, const std::string& element) {
    const size_t start = body.find("<" + element + ">");
    const size_t end = body.find("</" + element + ">");
    if (start == std::string::npos || end == std::string::npos || end < start)
        return std::string();
    return body.substr(start, end - start);
}

class RealClientSearchWordsTest : public RealClientTest,
                                  public ::testing::WithParamInterface<const char*> {
protected:
    int32_t largestPiece() const override { return 1024 * 1024; }
    int32_t smallestPiece() const override { return 256 * 1024; }

    std::string connectionMode() const override { return GetParam(); }
};

TEST_P(RealClientSearchWordsTest, EveryNameHoldingEachWordIsAResult) {
    const std::string shareDir = file("source/");
    File::ensureDirectory(shareDir);
    std::vector<std::string> names(std::begin(HOLD_BOTH_WORDS), std::end(HOLD_BOTH_WORDS));
    names.insert(names.end(), std::begin(MISS_A_WORD), std::end(MISS_A_WORD));
    for (uint32_t i = 0; i < names.size(); ++i)
        chunk_test::writeFile(shareDir + names[i], sourceContent(64 * 1024 + i, i + 7));
    std::unique_ptr<DaemonPeer> alice = startDaemon(PEER, shareDir);
    bringOnline(*alice, PEER);
    if (HasFatalFailure())
        return;
    const std::string engineNick = waitEngineOnline({PEER});
    ASSERT_FALSE(engineNick.empty());
    ASSERT_TRUE(hub->online(engineNick));

    const std::string id = startSearch("/search/add?type=ANY&q=night%20train");
    ASSERT_FALSE(id.empty());
    // Each answer hands over the results that came in since the one before;
    // the search runs for twice the search interval (the default, 15 s).
    std::string results;
    std::string badResults;
    const bool allListed = waitUntil([&] {
        const std::string body = get(withToken("/search/get?id=" + id)).body;
        results += section(body, "Results");
        badResults += section(body, "BadResults");
        for (const char* name : HOLD_BOTH_WORDS) {
            if (!lists(results, "Name", name))
                return false;
        }
        return true;
    });
    EXPECT_TRUE(allListed) << "Results: " << results << "\nBadResults: " << badResults;
    for (const char* name : MISS_A_WORD)
        EXPECT_FALSE(lists(results, "Name", name)) << name << " is listed as a result\n" << results;
}

INSTANTIATE_TEST_SUITE_P(Modes, RealClientSearchWordsTest, ::testing::Values("active", "passive"));

} // namespace
} // namespace download_test
