// "/search/add", "/search/get" and "/search/del" over real HTTP on
// 127.0.0.1: the checks of a new search against an engine without a hub,
// and whole searches through the test hub, answered by a raw NMDC user
// through the hub (passive) and by UDP (active).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/http/HTTPApiTestSupport.h"
#include "clients/http/XMLCharFilter.h"
#include "search/Search.h"
#include "search/SearchRequest.h"
#include "support/NmdcTestHub.h"

namespace http_test {
namespace {

using engine_test::Fd;
using nmdc_test::RawUser;
using nmdc_test::TestHub;

// A TTH in base32 text, used as a well-formed TTH query and as the hash that peers report.
const std::string TTH_TEXT = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";

class HTTPSearchTest : public HTTPApiTest {
protected:
    // The id of a new search, or "" (with a test failure) when none started.
    std::string startSearch(const std::string& query) {
        // The token goes first in the query; the search's parameters follow it.
        const Answer answer = get(withToken("/search/add?" + query));
        EXPECT_EQ(statusOf(answer), 200) << query;
        SimpleXML xml;
        parse(answer.body, xml);
        EXPECT_EQ(xml.getChildName(), "Search");
        const auto values = children(answer.body);
        // Anything other than a single "id" child yields "", which the callers assert against.
        if (values.size() != 1 || values[0].first != "id")
            return std::string();
        return values[0].second;
    }
};

// Each row is one query to "/search/add". Values are case-sensitive (type "video" fails) and
// numbers are read strictly. "rs" is needed only with an "rt", and "rs=0" fails with BIGGER. A TTH
// query must be a well-formed TTH. An empty q at the end of the query is allowed.
TEST_F(HTTPSearchTest, AddChecksTypeQueryAndSizeBeforeStartingASearch) {
    struct AddCase {
        const char* query;
        int status;
    };
    const AddCase cases[] = {
        {"q=film", 400},
        {"type=UNKNOWN&q=film", 400},
        {"type=video&q=film", 400},
        {"type=MOVIE&q=film", 400},
        {"type=VIDEO", 400},
        {"q=&type=VIDEO", 400}, // an empty value followed by "&" is not there
        {"type=VIDEO&q=film&rt=bigger", 400},
        {"type=VIDEO&q=film&rt=BIGGER&rs=0", 400},
        {"type=VIDEO&q=film&rt=LOWER&rs=-5", 400},
        {"type=VIDEO&q=film&rt=LOWER&rs=1e3", 400},
        {"type=VIDEO&q=film&rt=LOWER&rs=12abc", 400},
        {"type=VIDEO&q=film&rt=LOWER&rs=99999999999999999999", 400},
        {"type=TTH&q=film", 400},
        {"type=VIDEO&q=", 200},
        {"type=VIDEO&q=film&rt=LOWER", 200},
        {"type=VIDEO&q=film&rt=BIGGER&rs=1000", 200},
        {"rt=&type=VIDEO&q=film&rs=abc", 200}, // no "rt": "rs" is not read
        {"type=TTH&q=LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ", 200},
        {"type=ANY&q=two%20words", 200},
    };
    for (const AddCase& c : cases) {
        // The token first, so that the case's last value ends the query.
        const Answer answer = get("/search/add?auth_token=" + token + "&" + c.query);
        EXPECT_EQ(statusOf(answer), c.status) << c.query;
        if (c.status != 200) {
            EXPECT_EQ(answer.body, "") << c.query;
            continue;
        }
        const auto values = children(answer.body);
        // A search that started answers with exactly one child: its id.
        ASSERT_EQ(values.size(), 1u) << answer.body;
        EXPECT_EQ(values[0].first, "id");
        EXPECT_TRUE(SearchRequest::isWellFormedId(values[0].second)) << values[0].second;
    }
    // The page's doubled slashes reach the same handler.
    EXPECT_FALSE(startSearch("type=ANY&q=x").empty());
    // Doubled and trailing slashes are matched to the same handler.
    EXPECT_EQ(statusOf(get(withToken("//search//add/?type=ANY&q=x"))), 200);
}

TEST_F(HTTPSearchTest, GetAndDelAnswerForKnownIdsOnly) {
    const std::string id = startSearch("type=ANY&q=film");
    ASSERT_FALSE(id.empty());

    const Answer queued = get(withToken("/search/get?id=" + id + "&count=250"));
    ASSERT_EQ(statusOf(queued), 200);
    std::vector<std::string> names;
    for (const auto& child : children(queued.body))
        names.push_back(child.first);
    // A new search with no results yet lists these four children in this order.
    EXPECT_EQ(names, (std::vector<std::string>{"WaitTime", "ExpireTime", "Results", "BadResults"}));

    // A missing id or a count that is no plain non-negative number is a 400, before any lookup.
    const std::vector<std::string> refused = {"/search/get",
                                              "/search/get?count=5",
                                              "/search/get?id=" + id + "&count=x",
                                              "/search/get?id=" + id + "&count=-1",
                                              "/search/get?id=" + id + "&count=1e2",
                                              "/search/del"};
    for (const std::string& target : refused)
        EXPECT_EQ(status(target), 400) << target;
    EXPECT_EQ(status("/search/get?id=00000000000000000000"), 404);
    // Without count, get still answers 200.
    EXPECT_EQ(status("/search/get?id=" + id), 200);

    // After del the id is gone: both get and a second del answer 404.
    EXPECT_EQ(status("/search/del?id=" + id), 200);
    EXPECT_EQ(status("/search/get?id=" + id), 404);
    EXPECT_EQ(status("/search/del?id=" + id), 404);
}

// An engine logged into the test hub, and a raw user there who answers.
class HTTPSearchHubTest : public HTTPSearchTest {
protected:
    static constexpr const char* NICK = "apinick";

    // The hub is started before the base SetUp, so the engine can log in to `hubPort()` as it
    // starts. The raw user logs in only after the engine's nick is online.
    void SetUp() override {
        if (!TestHub::available())
            GTEST_SKIP() << TestHub::PYTHON << " is not installed";
        ASSERT_TRUE(hub.started());
        HTTPSearchTest::SetUp();
        ASSERT_TRUE(hub.online(NICK));
        peer = std::make_unique<RawUser>(hub.port(), "peer");
        ASSERT_TRUE(peer->login());
        ASSERT_TRUE(hub.online("peer"));
    }

    uint16_t hubPort() const override { return hub.port(); }

    // The engine logs in under NICK, the nick the expected passive $Search carries.
    std::vector<engine_test::SettingValue> settings() const override {
        std::vector<engine_test::SettingValue> values = HTTPSearchTest::settings();
        values.push_back({"Nick", "string", NICK});
        return values;
    }

    // Polls the search until its answer lists a result; that answer.
    Answer waitForResults(const std::string& id) {
        Answer answer;
        EXPECT_TRUE(engine_test::waitUntil([&] {
            answer = get(withToken("/search/get?id=" + id + "&count=250"));
            return answer.body.find("<Result>") != std::string::npos;
        })) << answer.body;
        return answer;
    }

    // Name and text of each child of the first "Result".
    std::vector<std::pair<std::string, std::string>> firstResult(const std::string& body) {
        std::vector<std::pair<std::string, std::string>> found;
        SimpleXML xml;
        parse(body, xml);
        xml.stepIn();
        if (!xml.findChild("Results"))
            return found;
        xml.stepIn();
        if (!xml.findChild("Result"))
            return found;
        xml.stepIn();
        while (xml.nextChild())
            found.emplace_back(xml.getChildName(), xml.getChildData());
        return found;
    }

    TestHub hub;
    std::unique_ptr<RawUser> peer;
};

class HTTPSearchPassiveTest : public HTTPSearchHubTest {
protected:
    std::vector<engine_test::SettingValue> settings() const override {
        std::vector<engine_test::SettingValue> values = HTTPSearchHubTest::settings();
        values.push_back({"ConnectionMode", "string", "passive"});
        return values;
    }
};

// The $Search text the peer receives must equal the one Search builds: passive, from NICK, BIGGER
// than 1000 bytes, video, "film".
TEST_F(HTTPSearchPassiveTest, AResultThroughTheHubIsListedOnceWithItsNameMadeValidXML) {
    const std::string id = startSearch("type=VIDEO&q=film&rt=BIGGER&rs=1000");
    ASSERT_FALSE(id.empty());
    Search expected;
    expected.setType(Search::PASSIVE);
    expected.setNick(NICK);
    expected.setRestriction("BIGGER", 1000);
    expected.setFileType(Search::TYPE_VIDEO);
    expected.setSearchString("film");
    ASSERT_EQ(peer->waitFor("$Search "), expected.toString());

    // A control character in the name, as any peer may send.
    ASSERT_TRUE(peer->send(std::string("$SR peer film\x01one.avi\x05") +
                           "4096 2/5\x05TTH:" + TTH_TEXT + " (127.0.0.1:411)\x05" + NICK + "|"));
    const Answer answer = waitForResults(id);
    EXPECT_TRUE(XMLCharFilter::isClean(answer.body));
    const std::vector<std::pair<std::string, std::string>> result = firstResult(answer.body);
    // The \x01 in the name is replaced by XMLCharFilter::REPLACEMENT, so the body stays valid XML.
    const std::string name = std::string("film") + XMLCharFilter::REPLACEMENT + "one.avi";
    EXPECT_EQ(result, (std::vector<std::pair<std::string, std::string>>{{"TTH", TTH_TEXT},
                                                                        {"Name", name},
                                                                        {"File", name},
                                                                        {"Type", "VIDEO"},
                                                                        {"Size", "4096"},
                                                                        {"Nick", "peer"},
                                                                        {"Slots", "5"},
                                                                        {"FreeSlots", "2"}}))
        << answer.body;

    // Each result is handed out once.
    const Answer again = get(withToken("/search/get?id=" + id));
    EXPECT_EQ(statusOf(again), 200);
    EXPECT_EQ(again.body.find("<Result>"), std::string::npos) << again.body;
}

class HTTPSearchActiveTest : public HTTPSearchHubTest {
protected:
    std::vector<engine_test::SettingValue> settings() const override {
        std::vector<engine_test::SettingValue> values = HTTPSearchHubTest::settings();
        values.push_back({"ConnectionMode", "string", "active"});
        values.push_back({"ExternalIp", "string", "127.0.0.1"});
        // The engine listens on udpPort, taken before settings() is read.
        values.push_back({"UDPPort", "int", std::to_string(udpPort)});
        return values;
    }

    // Taken at fixture construction, so the port is known before the engine starts and reads its
    // settings.
    const uint16_t udpPort = engine_test::freePort(SOCK_DGRAM);
};

TEST_F(HTTPSearchActiveTest, AnActiveSearchAsksForResultsAtTheUDPPort) {
    ASSERT_NE(udpPort, 0);
    const std::string id = startSearch("type=ANY&q=film");
    ASSERT_FALSE(id.empty());
    Search expected;
    expected.setType(Search::ACTIVE);
    expected.setIp("127.0.0.1");
    expected.setPort(udpPort);
    expected.setFileType(Search::TYPE_ANY);
    expected.setSearchString("film");
    ASSERT_EQ(peer->waitFor("$Search "), expected.toString());

    // Sent straight to the UDP port rather than through the hub, so no target nick follows the hub
    // part.
    const std::string answer = "$SR peer film.avi\x05"
                               "4096 2/5\x05TTH:" +
                               TTH_TEXT + " (127.0.0.1:411)|";
    Fd sender(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to = engine_test::loopback(udpPort);
    ASSERT_EQ(::sendto(sender.get(), answer.data(), answer.size(), 0,
                       reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(answer.size()));
    const std::vector<std::pair<std::string, std::string>> result =
        firstResult(waitForResults(id).body);
    ASSERT_FALSE(result.empty());
    // Index 1 is Name, because TTH comes first in a result, as the passive test shows.
    EXPECT_EQ(result[1], (std::pair<std::string, std::string>{"Name", "film.avi"}));
}

} // namespace
} // namespace http_test
