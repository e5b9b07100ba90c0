#include "search/SearchManager.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/hub/HubTestSupport.h"
#include "netcore/UDPBufferedSocket.h"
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

// A UDP socket on 127.0.0.2: another sender address on the loopback.
class SecondAddressPeer : public hub_test::UdpPeer {
public:
    SecondAddressPeer() {
        ::close(fd);
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(0);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
};

// Datagrams full of matching $SR lines under ever new nicks, all from one
// address, while a search runs: the search keeps what one address may
// give it, and a user at another address still gets through.
TEST_F(SearchOverHubTest, AFloodOfResultDatagramsFromOneAddressIsBounded) {
    if (!TestHub::available())
        GTEST_SKIP() << TestHub::PYTHON << " is not installed";
    TestHub server;
    ASSERT_TRUE(server.started());
    setHub(server.port(), NICK);
    start();
    ASSERT_TRUE(announced());
    const std::string id = onLoop([this] {
        manager->Start(&poller);
        return manager->CustomSearch("ANY", "film", "ignored", true);
    });
    ASSERT_TRUE(waitOnLoop([&] { return manager->GetRequestState(id) == SearchRequest::CURRENT; }));
    const uint16_t port = onLoop([this] { return udp.getUDPPort(); });

    // Batches small enough for the socket's receive buffer; each ends with
    // a port-check datagram, and the next batch waits until it was read, so
    // every datagram before it was handled.
    const int BATCHES = 20;
    const int DATAGRAMS = 10;
    const int LINES = 30;
    hub_test::UdpPeer flooder;
    for (int batch = 0; batch < BATCHES; ++batch) {
        for (int d = 0; d < DATAGRAMS; ++d) {
            std::string datagram;
            for (int line = 0; line < LINES; ++line) {
                const std::string n = std::to_string(batch) + "_" + std::to_string(d) + "_" + std::to_string(line);
                datagram += "$SR u" + n + " share\\film" + n + ".avi\x05" + "100 1/1\x05TTH:" + TTH_TEXT +
                            " (127.0.0.1:411)|";
            }
            ASSERT_LE(datagram.size(), UDPBufferedSocket::DATAGRAM_MAX);
            ASSERT_TRUE(flooder.sendTo(port, datagram));
        }
        // A port-check text is 36 characters.
        std::string mark = "batch" + std::to_string(batch);
        mark.resize(36, '_');
        ASSERT_TRUE(flooder.sendTo(port, "$PC " + mark + "|"));
        ASSERT_TRUE(waitOnLoop([&] {
            return !checker.udpData.empty() && checker.udpData.back() == mark;
        }));
    }
    const size_t kept = onLoop([&] { return manager->GetSearchResults(id, 0).size(); });
    EXPECT_EQ(kept, SearchRequest::MAX_RESULTS_PER_ADDRESS);

    SecondAddressPeer other;
    ASSERT_TRUE(other.bound);
    ASSERT_TRUE(other.sendTo(port, "$SR carol share\\film.avi\x05" "100 1/1\x05TTH:" + TTH_TEXT +
                                       " (127.0.0.1:411)|"));
    std::vector<SearchResult> late;
    ASSERT_TRUE(waitOnLoop([&] {
        for (SearchResult& r : manager->GetSearchResults(id, 0))
            late.push_back(r);
        return !late.empty();
    }));
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].getAnswerNick(), "carol");
    EXPECT_EQ(late[0].getSenderIp(), "127.0.0.2");
    ASSERT_TRUE(runner.call([this] { manager->Stop(); }));
}

} // namespace
