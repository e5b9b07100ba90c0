#include "search/SearchManager.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/hub/HubTestSupport.h"
#include "search/HubClientSearchLink.h"
#include "support/NmdcTestHub.h"

namespace {

using nmdc_test::TestHub;

const char* const NICK = "velmo_test";
const std::string TTH_TEXT = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";

// The manager with its default clock and timer on the loop of a real hub
// client, logged into the test hub on 127.0.0.1.
class SearchOverHubTest : public hub_test::HubFixture {
protected:
    SearchOverHubTest() {
        SearchManager::deleteInstance();
        manager = SearchManager::instance();
        manager->setHubLink(std::make_unique<HubClientSearchLink>(&registry));
    }

    ~SearchOverHubTest() override {
        runner.call([this] { manager->Stop(); });
        SearchManager::deleteInstance();
    }

    SearchManager* manager = nullptr;
};

TEST_F(SearchOverHubTest, SearchGoesOutThroughTheHubAndItsResultsComeBack) {
    if (!TestHub::available())
        GTEST_SKIP() << TestHub::PYTHON << " is not installed";
    TestHub server;
    ASSERT_TRUE(server.started());
    setHub(server.port(), NICK);
    start();
    ASSERT_TRUE(announced());

    const std::string id = onLoop([this] {
        manager->Start(&poller);
        return manager->CustomSearch("VIDEO", "film", "ignored", true);
    });
    EXPECT_TRUE(onLoop([this] {
        return hub->getSearchResultReceiver() == manager &&
               udp.getSearchResultReceiver() == manager;
    }));

    // The hub tells the engine its address at login; the first tick sends.
    ASSERT_TRUE(server.waitFor(NICK, "$Search Hub:velmo_test F?F?0?7?film|"));
    ASSERT_TRUE(waitOnLoop([&] { return manager->GetRequestState(id) == SearchRequest::CURRENT; }));

    ASSERT_TRUE(server.send(NICK, "$SR bob dir\\film.avi\x05"
                                  "4096 2/5\x05TTH:" +
                                      TTH_TEXT + " (10.0.0.1:411)\x05velmo_test|"));
    // Taken on the loop thread as they arrive; each is handed out once.
    std::vector<SearchResult> results;
    ASSERT_TRUE(waitOnLoop([&] {
        for (SearchResult& r : manager->GetSearchResults(id, 0))
            results.push_back(r);
        return !results.empty();
    }));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].getAnswerNick(), "bob");
    EXPECT_EQ(results[0].getResultName(), "dir\\film.avi");
    EXPECT_TRUE(results[0].getValid());

    ASSERT_TRUE(runner.call([this] { manager->Stop(); }));
    EXPECT_TRUE(onLoop([this] {
        return hub->getSearchResultReceiver() == nullptr &&
               udp.getSearchResultReceiver() == nullptr;
    }));
}

} // namespace
