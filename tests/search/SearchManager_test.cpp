/*
 * Unit tests for SearchManager, run on the fixture's clock and a ScriptedHub that records each
 * $Search line it takes. Each test queues requests, mostly through the passive helper. It then
 * moves the clock with tickUntil or timeOfSearch and checks request states, the exact command
 * lines sent, the results that GetSearchResults hands out, and the XML that RequestSearchResults
 * builds. The fixed figures the assertions rely on are the activity time of 30 seconds, the life
 * time of 300 seconds and the SearchRequest caps on nicks, addresses, results and bytes. Results
 * are pushed straight into SearchResultReceived, so no network is involved.
 */
#include "search/SearchManager.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SimpleXML.h"
#include "TTHValue.h"
#include "netcore/Poller.h"
#include "search/SearchManagerListener.h"
#include "search/SearchTestSupport.h"

namespace search_test {
namespace {

// Two distinct TTH texts: a result carrying TTH_A answers a TTH search for TTH_A, and a result
// carrying TTH_B does not.
const std::string TTH_A = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
const std::string TTH_B = "MNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRS";

// Keeps the order of the results, so assertions can compare whole lists; in these tests getName
// gives the part after the last backslash, so "dir\\film1.avi" becomes "film1.avi".
std::vector<std::string> names(const std::vector<SearchResult>& results) {
    std::vector<std::string> out;
    for (const SearchResult& r : results)
        out.push_back(r.getName());
    return out;
}

// Binary mode keeps the \r\n line ends that the XML answer is compared against byte for byte; a
// missing file yields an empty string, so the comparison fails instead of the test aborting.
std::string golden(const std::string& relative) {
    std::ifstream in(std::string(VELMO_TEST_DATA_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

using SearchManagerTest = SearchManagerFixture;

// ------------------------------------------------------------------ spacing

class SearchSpacingTest : public SearchManagerFixture,
                          public ::testing::WithParamInterface<int32_t> {};

// The first request goes out at the first tick, T0 + 1, and stays current for 2 x interval
// seconds; the second waits behind it.
TEST_P(SearchSpacingTest, QueuedSearchesWaitForTheCurrentOneToRunItsActivityTime) {
    const int32_t interval = GetParam();
    setMinSearchInterval(interval);
    const std::string first = passive("one");
    const std::string second = passive("two");
    EXPECT_EQ(manager->GetRequestState(first), SearchRequest::QUEUED);

    // The first command leaves at the first tick after queuing, not when it is queued.
    const int64_t firstSent = timeOfSearch(1, T0 + 5);
    ASSERT_EQ(firstSent, T0 + 1);
    EXPECT_EQ(hub->sent[0], "$Search Hub:velmo F?F?0?1?one|");
    EXPECT_EQ(manager->GetRequestState(first), SearchRequest::CURRENT);
    EXPECT_EQ(manager->GetRequestState(second), SearchRequest::QUEUED);

    // Current while start + activity (2 x interval) >= now, so the next
    // goes out at the first tick after that.
    EXPECT_EQ(timeOfSearch(2, T0 + 1000), firstSent + 2 * interval + 1);
    // Worked through: with interval 15 the second leaves at T0 + 1 + 30 + 1 = T0 + 32, with
    // interval 4 at T0 + 10, and it names its own pattern.
    EXPECT_EQ(hub->sent[1], "$Search Hub:velmo F?F?0?1?two|");
    EXPECT_EQ(manager->GetRequestState(first), SearchRequest::FINISHED);
    EXPECT_EQ(manager->GetRequestState(second), SearchRequest::CURRENT);
}

// Deleting the current request cuts its activity time short, so the next one waits only the
// minimum interval since the last send: T0 + 16 for 15, T0 + 5 for 4.
TEST_P(SearchSpacingTest, DeletingTheCurrentSearchLetsTheNextGoAfterTheMinimumInterval) {
    const int32_t interval = GetParam();
    setMinSearchInterval(interval);
    const std::string first = passive("one");
    passive("two");
    const int64_t firstSent = timeOfSearch(1, T0 + 5);

    // One tick past the send, so the request is really current when it is deleted.
    tickUntil(firstSent + 1);
    EXPECT_TRUE(manager->DeleteSearchRequest(first));
    EXPECT_EQ(manager->GetRequestState(first), SearchRequest::NOT_EXIST);
    EXPECT_EQ(timeOfSearch(2, T0 + 1000), firstSent + interval);
}

// Each spacing test runs with a minimum interval of 15 and of 4, so the expected times must hold
// as formulas of the interval rather than for one fixed number.
INSTANTIATE_TEST_SUITE_P(Intervals, SearchSpacingTest, ::testing::Values(15, 4));

TEST_F(SearchManagerTest, SearchSomeoneWaitsForGoesOutWithoutWaitingForTheTick) {
    setMinSearchInterval(15);
    const std::string early = passive("early");
    const int64_t firstSent = timeOfSearch(1, T0 + 5);

    // Within the interval it waits, ahead of urgent requests queued later,
    // and the current request keeps running meanwhile.
    const std::string waited = passive("waited");
    // Within the interval sendNow sends nothing yet; it only puts the request next in line.
    manager->sendNow(waited);
    EXPECT_EQ(hub->sent.size(), 1u);
    const std::string later = passive("later", true);
    // An id that names no request leaves the queue as it was.
    manager->sendNow("unknown");
    // The waited request leaves at firstSent + 15, the minimum interval, even though the current
    // one still had activity time left and an urgent request was queued after it.
    EXPECT_EQ(timeOfSearch(2, T0 + 1000), firstSent + 15);
    EXPECT_EQ(hub->sent[1], "$Search Hub:velmo F?F?0?1?waited|");
    // The current request ended early; its results can still be fetched.
    EXPECT_EQ(manager->GetRequestState(early), SearchRequest::FINISHED);
    EXPECT_EQ(manager->GetRequestState(waited), SearchRequest::CURRENT);
    EXPECT_EQ(manager->GetRequestState(later), SearchRequest::QUEUED);

    // Once the interval allows, it goes out at the call itself.
    tickUntil(now + 15);
    // Fifteen seconds after the waited search went out, the interval no longer holds a new one
    // back, so the count of sent lines must grow by exactly one at the call.
    const size_t sent = hub->sent.size();
    const std::string immediate = passive("now");
    manager->sendNow(immediate);
    ASSERT_EQ(hub->sent.size(), sent + 1);
    EXPECT_EQ(hub->sent.back(), "$Search Hub:velmo F?F?0?1?now|");
    EXPECT_EQ(manager->GetRequestState(immediate), SearchRequest::CURRENT);
}

// A search queued while none runs does not wait for the next tick; the
// hub's interval between searches still holds.
TEST_F(SearchManagerTest, SearchQueuedWhileNoneRunsGoesOutAtOnceOnceTheIntervalAllows) {
    // Only after Start with a poller does queuing itself send; the tests without Start see the
    // first command at a tick.
    Poller poller;
    manager->Start(&poller);
    setMinSearchInterval(15);
    now = T0;
    const std::string first = passive("one");
    ASSERT_EQ(hub->sent, std::vector<std::string>{"$Search Hub:velmo F?F?0?1?one|"});
    EXPECT_EQ(manager->GetRequestState(first), SearchRequest::CURRENT);
    // One runs: the next waits for its activity time.
    const std::string second = passive("two");
    EXPECT_EQ(manager->GetRequestState(second), SearchRequest::QUEUED);
    EXPECT_TRUE(manager->DeleteSearchRequest(second));

    // None runs, but the interval since the last one is not over.
    EXPECT_TRUE(manager->DeleteSearchRequest(first));
    // T0 + 14 is one second short of the 15 since the first went out at T0, so the third stays
    // queued and leaves at the T0 + 15 tick.
    now = T0 + 14;
    const std::string third = passive("three");
    EXPECT_EQ(manager->GetRequestState(third), SearchRequest::QUEUED);
    EXPECT_EQ(timeOfSearch(2, T0 + 100), T0 + 15);
    EXPECT_EQ(hub->sent.back(), "$Search Hub:velmo F?F?0?1?three|");
    // Stop pairs with Start before the local poller is destroyed.
    manager->Stop();
}

TEST_F(SearchManagerTest, UrgentSearchesGoFirstTheNewestAheadOfOlderOnes) {
    const std::string normal = passive("normal");
    const std::string urgentOld = passive("urgent-old", true);
    const std::string urgentNew = passive("urgent-new", true);

    // Activity time 30 each: the waits count the requests ahead.
    EXPECT_EQ(manager->TimeToStartProcessingRequest(urgentNew), 0);
    EXPECT_EQ(manager->TimeToStartProcessingRequest(urgentOld), 30);
    EXPECT_EQ(manager->TimeToStartProcessingRequest(normal), 60);

    // Each round waits for one more command and records it, which gives the order of sending.
    std::vector<std::string> order;
    for (size_t n = 1; n <= 3; ++n) {
        ASSERT_GT(timeOfSearch(n, T0 + 1000), 0);
        order.push_back(hub->sent.back());
    }
    const std::vector<std::string> expected = {"$Search Hub:velmo F?F?0?1?urgent-new|",
                                               "$Search Hub:velmo F?F?0?1?urgent-old|",
                                               "$Search Hub:velmo F?F?0?1?normal|"};
    EXPECT_EQ(order, expected);
}

TEST_F(SearchManagerTest, DeletingAQueuedSearchMovesTheOnesBehindItForward) {
    const std::string a = passive("a");
    const std::string b = passive("b");
    const std::string c = passive("c");
    // c waits behind a and b, 2 x 30 = 60; once b is gone only a is ahead of it, 30.
    EXPECT_EQ(manager->TimeToStartProcessingRequest(c), 60);
    EXPECT_TRUE(manager->DeleteSearchRequest(b));
    EXPECT_EQ(manager->TimeToStartProcessingRequest(c), 30);
    ASSERT_GT(timeOfSearch(2, T0 + 1000), 0);
    EXPECT_EQ(hub->sent, (std::vector<std::string>{"$Search Hub:velmo F?F?0?1?a|",
                                                   "$Search Hub:velmo F?F?0?1?c|"}));
    // a was sent first and, once c took its place, is finished but still held.
    EXPECT_EQ(manager->GetRequestState(a), SearchRequest::FINISHED);
}

// A search that cannot go out stays at the front of its queue and is tried
// again at every tick, without limit.
TEST_F(SearchManagerTest, NothingIsSentUntilTheHubCanTakeIt) {
    // Each case pairs a way to stop the hub from taking a search with a way to undo it; both cases
    // run in turn on the same fixture.
    const struct {
        const char* what;
        void (*block)(ScriptedHub&);
        void (*unblock)(ScriptedHub&);
    } cases[] = {
        {"no nick (not connected)", [](ScriptedHub& h) { h.ownNick.clear(); },
         [](ScriptedHub& h) { h.ownNick = "velmo"; }},
        {"write refused", [](ScriptedHub& h) { h.acceptWrites = false; },
         [](ScriptedHub& h) { h.acceptWrites = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.block(*hub);
        const std::string first = passive("first");
        const std::string later = passive("later", true);
        // Two hundred seconds of ticks while blocked: nothing goes out and both requests stay
        // queued.
        tickUntil(now + 200);
        EXPECT_TRUE(hub->sent.empty());
        EXPECT_EQ(manager->GetRequestState(first), SearchRequest::QUEUED);
        EXPECT_EQ(manager->GetRequestState(later), SearchRequest::QUEUED);

        c.unblock(*hub);
        tickUntil(now + 1);
        ASSERT_EQ(hub->sent.size(), 1u);
        // The urgent request is at the front of the queue, so it is the only one sent on the first
        // tick after unblocking.
        EXPECT_EQ(hub->sent[0], "$Search Hub:velmo F?F?0?1?later|");
        EXPECT_EQ(manager->GetRequestState(later), SearchRequest::CURRENT);
        // Both requests are deleted and the record cleared, so the next case starts from an empty
        // queue and an empty list.
        EXPECT_TRUE(manager->DeleteSearchRequest(later));
        EXPECT_TRUE(manager->DeleteSearchRequest(first));
        hub->sent.clear();
    }
    // The refused write was tried again at every tick once the minimum
    // interval after the previous search had passed.
    EXPECT_GT(hub->attempts, 150);
}

// A passive search names only the own nick and needs no address of ours:
// it goes out although the hub never told the engine its external address
// (no $UserIP). An active one waits for that address, at the front of its
// queue; queued without an address, it names the one the hub told.
TEST_F(SearchManagerTest, WithoutAnExternalAddressOnlyPassiveSearchesGoOut) {
    // With the hub's address cleared the engine has no external address of its own.
    hub->ip.clear();
    const TTHValue tth(TTH_A);
    const std::string passiveId = manager->SearchTTH(tth, "whoever", true);
    ASSERT_TRUE(tickUntilCurrent(passiveId, 2));
    EXPECT_EQ(hub->sent, (std::vector<std::string>{"$Search Hub:velmo F?F?0?9?TTH:" + TTH_A + "|"}));
    EXPECT_TRUE(manager->DeleteSearchRequest(passiveId));

    const std::string activeId = manager->SearchTTH(tth, "", 4112, true);
    const std::string behind = passive("behind");
    // The active request at the front holds back the passive one queued behind it, so only the
    // earlier passive command stays in the list.
    tickUntil(now + 200);
    EXPECT_EQ(hub->sent.size(), 1u);
    EXPECT_EQ(manager->GetRequestState(activeId), SearchRequest::QUEUED);
    EXPECT_EQ(manager->GetRequestState(behind), SearchRequest::QUEUED);

    hub->ip = "10.0.0.9";
    ASSERT_TRUE(tickUntilCurrent(activeId, 2));
    EXPECT_EQ(hub->sent.back(), "$Search 10.0.0.9:4112 F?F?0?9?TTH:" + TTH_A + "|");
}

// The expected lines show the encoding: a size limit sets the first flag to T, LOWER also sets the
// second, and the limit follows. Next comes the type number: 9 for TTH, 7 for VIDEO, 2 for AUDIO,
// 0 for an unknown type. Blanks in the pattern become $, and a passive search names Hub: with the
// own nick.
TEST_F(SearchManagerTest, TTHAndCustomSearchesBuildTheirCommands) {
    const TTHValue tth(TTH_A);
    manager->SearchTTH(tth, "10.0.0.1", 4112, true);
    tickUntil(now + 1);
    // A TTH request deleted while still queued sends nothing; the identical one queued next is the
    // one sent.
    manager->DeleteSearchRequest(manager->SearchTTH(tth, "whoever", true));
    manager->SearchTTH(tth, "whoever", true);
    // Steps of 31 seconds let each search's 30 of activity end, so every request goes out in turn.
    tickUntil(now + 31);
    manager->CustomSearch("VIDEO", "big film", "10.0.0.1", 4112, "LOWER", 700, true);
    tickUntil(now + 31);
    manager->CustomSearch("AUDIO", "song", "x", "BIGGER", 5, true);
    tickUntil(now + 31);
    manager->CustomSearch("no such type", "x", "10.0.0.1", 4112, true);
    tickUntil(now + 31);
    const std::vector<std::string> expected = {
        "$Search 10.0.0.1:4112 F?F?0?9?TTH:" + TTH_A + "|",
        "$Search Hub:velmo F?F?0?9?TTH:" + TTH_A + "|",
        "$Search 10.0.0.1:4112 T?T?700?7?big$film|",
        "$Search Hub:velmo T?F?5?2?song|",
        "$Search 10.0.0.1:4112 F?F?0?0?x|",
    };
    EXPECT_EQ(hub->sent, expected);
}

// All 300 requests, alternately urgent and normal, are held at once: each id must be well formed
// and none may repeat.
TEST_F(SearchManagerTest, IdentifiersAreTwentyCharactersAndUniqueAmongHeldRequests) {
    std::set<std::string> ids;
    for (int i = 0; i < 300; ++i) {
        const std::string id = passive("x", i % 2 == 0);
        EXPECT_TRUE(SearchRequest::isWellFormedId(id)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 300u);
}

// ---------------------------------------------------------------- lifetime

TEST_F(SearchManagerTest, FinishedRequestsAreFreedOneLifeTimeAfterTheyStarted) {
    const std::string id = passive("x");
    const int64_t started = timeOfSearch(1, T0 + 5);
    tickUntil(started + 31);
    EXPECT_EQ(manager->GetRequestState(id), SearchRequest::FINISHED);
    tickUntil(started + 300);
    EXPECT_EQ(manager->GetRequestState(id), SearchRequest::FINISHED);
    // started + 301 is the first tick past the 300-second life time, counted from the send and not
    // from the end of activity.
    tickUntil(started + 301);
    EXPECT_EQ(manager->GetRequestState(id), SearchRequest::NOT_EXIST);
}

// One request in each place: finished, current, the urgent queue and the normal queue.
TEST_F(SearchManagerTest, DeleteFindsRequestsWhereverTheyAre) {
    const std::string finished = passive("finished");
    tickUntil(now + 1);
    tickUntil(now + 31);
    const std::string current = passive("current");
    tickUntil(now + 1);
    const std::string urgent = passive("urgent", true);
    const std::string normal = passive("normal");
    ASSERT_EQ(manager->GetRequestState(finished), SearchRequest::FINISHED);
    ASSERT_EQ(manager->GetRequestState(current), SearchRequest::CURRENT);

    for (const std::string& id : {finished, current, urgent, normal}) {
        EXPECT_TRUE(manager->DeleteSearchRequest(id)) << id;
        EXPECT_EQ(manager->GetRequestState(id), SearchRequest::NOT_EXIST) << id;
        EXPECT_FALSE(manager->DeleteSearchRequest(id)) << id;
    }
    // With no current request left there is no expiry to report, so the call gives 0.
    EXPECT_EQ(manager->CurrentRequestExpireTime(), 0);
}

// ----------------------------------------------------------------- results

TEST_F(SearchManagerTest, ResultsHonourTheCountAndAreHandedOutOnce) {
    const std::string id = passive("film");
    manager->SearchResultReceived(result("dir\\film-early.avi")); // nothing current: lost
    tickUntil(now + 1);
    for (const char* name : {"dir\\film1.avi", "dir\\film2.avi", "dir\\film3.avi"})
        manager->SearchResultReceived(result(name));

    // A count of 2 hands out the two oldest results; a count of 0 hands out all that remain.
    EXPECT_EQ(names(manager->GetSearchResults(id, 2)),
              (std::vector<std::string>{"film1.avi", "film2.avi"}));
    manager->SearchResultReceived(result("dir\\film4.avi"));
    EXPECT_EQ(names(manager->GetSearchResults(id, 0)),
              (std::vector<std::string>{"film3.avi", "film4.avi"}));
    EXPECT_TRUE(manager->GetSearchResults(id, 0).empty());
    EXPECT_EQ(manager->GetRequestState(id), SearchRequest::CURRENT);

    // A finished request that has been emptied is gone at once.
    manager->SearchResultReceived(result("dir\\film5.avi"));
    manager->SearchResultReceived(result("dir\\film6.avi"));
    tickUntil(now + 31);
    ASSERT_EQ(manager->GetRequestState(id), SearchRequest::FINISHED);
    EXPECT_EQ(names(manager->GetSearchResults(id, 1)), (std::vector<std::string>{"film5.avi"}));
    EXPECT_EQ(manager->GetRequestState(id), SearchRequest::FINISHED);
    // Taking the last result of a finished request removes the request, even with a count of 5,
    // more than what remains.
    EXPECT_EQ(names(manager->GetSearchResults(id, 5)), (std::vector<std::string>{"film6.avi"}));
    EXPECT_EQ(manager->GetRequestState(id), SearchRequest::NOT_EXIST);
}

TEST_F(SearchManagerTest, FinishedRequestWithoutResultsDisappearsWhenFetched) {
    const std::string id = passive("x");
    // Sent at the first tick, its 30 seconds of activity are over by now + 32.
    tickUntil(now + 32);
    ASSERT_EQ(manager->GetRequestState(id), SearchRequest::FINISHED);
    EXPECT_TRUE(manager->GetSearchResults(id, 0).empty());
    EXPECT_EQ(manager->GetRequestState(id), SearchRequest::NOT_EXIST);
}

TEST_F(SearchManagerTest, QueuedAndUnknownRequestsGiveNoResults) {
    passive("running");
    tickUntil(now + 1);
    const std::string queued = passive("queued");
    manager->SearchResultReceived(result("queued.avi"));
    // A queued request has no results to give, and fetching leaves it queued.
    EXPECT_TRUE(manager->GetSearchResults(queued, 0).empty());
    EXPECT_EQ(manager->GetRequestState(queued), SearchRequest::QUEUED);
    // An id of the right form that was never issued gives an empty list.
    EXPECT_TRUE(manager->GetSearchResults("0123456789abcdefghij", 0).empty());
}

// Valid means the file's own name holds every word of the pattern, in any case or order, even when
// dots or underscores join the words. A match found only in the folder part is kept but marked not
// valid.
TEST_F(SearchManagerTest, ResultsAreMarkedValidByWhatWasAskedFor) {
    const struct {
        const char* what;
        bool tthSearch;
        std::string pattern;
        std::string resultName;
        std::string resultTTH;
        bool valid;
    } cases[] = {
        {"name holds the pattern", false, "Film", "dir\\my FILM.avi", TTH_B, true},
        {"only the folder holds it", false, "film", "film\\other.avi", TTH_B, false},
        {"cyrillic, any case", false, "\xd0\xa4\xd0\xb8\xd0\xbb\xd1\x8c\xd0\xbc",
         "d\\\xd1\x84\xd0\xb8\xd0\xbb\xd1\x8c\xd0\xbc.avi", TTH_B, true},
        {"TTH search, same TTH, any name", true, TTH_A, "dir\\anything.avi", TTH_A, true},
        // A title of several words: each word somewhere in the file's name.
        {"words joined by dots", false, "night train", "f\\Night.Train.2018.mp4", TTH_B, true},
        {"words joined by underscores", false, "night train", "f\\night_train_1998.avi", TTH_B, true},
        {"another word between", false, "night train", "f\\The Night Mail Train.mkv", TTH_B, true},
        {"words reversed", false, "night train", "f\\Train.Night.Express.mp4", TTH_B, true},
        {"pattern in capitals", false, "NIGHT Train", "f\\night.TRAIN.avi", TTH_B, true},
        {"extra blanks between words", false, "night   train", "f\\Night.Train.avi", TTH_B, true},
        {"the second word missing", false, "night train", "train\\Night.Shift.mp4", TTH_B, false},
        {"the first word missing", false, "night train", "night\\Day.Train.mp4", TTH_B, false},
        {"cyrillic words, any case and order", false,
         "\xd0\xbd\xd0\xbe\xd1\x87\xd0\xbd\xd0\xbe\xd0\xb9 \xd0\x9f\xd0\x9e\xd0\x95\xd0\x97\xd0\x94",
         "f\\\xd0\x9f\xd0\xbe\xd0\xb5\xd0\xb7\xd0\xb4.\xd0\x9d\xd0\xbe\xd1\x87\xd0\xbd\xd0\xbe\xd0\xb9.avi",
         TTH_B, true},
        {"a name holding a \"$\" that went out as \"_\"", false, "a$b film", "f\\a$b film.avi", TTH_B, true},
    };
    // Each case starts a fresh request, waits until it is current, feeds one result and deletes
    // the request, so the next case runs alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = c.tthSearch ? manager->SearchTTH(TTHValue(c.pattern), "x", true)
                                           : manager->CustomSearch("ANY", c.pattern, "x", true);
        ASSERT_TRUE(tickUntilCurrent(id));
        manager->SearchResultReceived(result(c.resultName, c.resultTTH));
        const std::vector<SearchResult> got = manager->GetSearchResults(id, 0);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].getValid(), c.valid);
        manager->DeleteSearchRequest(id);
    }
}

// Anyone can send $SR lines; only those that answer the running search are
// kept: a TTH search wants its TTH, a name search every word of its pattern
// somewhere in the result's path.
TEST_F(SearchManagerTest, ResultsThatDoNotAnswerTheRunningSearchAreDropped) {
    const struct {
        const char* what;
        bool tthSearch;
        std::string pattern;
        std::string resultName;
        std::string resultTTH;
    } cases[] = {
        {"another name", false, "film", "share\\notes.txt", TTH_B},
        {"one word of two missing", false, "big film", "share\\big.avi", TTH_B},
        {"a TTH search, another TTH", true, TTH_A, "dir\\" + TTH_A + ".avi", TTH_B},
        {"a TTH search, a folder", true, TTH_A, "dir\\" + TTH_A, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = c.tthSearch ? manager->SearchTTH(TTHValue(c.pattern), "x", true)
                                           : manager->CustomSearch("ANY", c.pattern, "x", true);
        ASSERT_TRUE(tickUntilCurrent(id));
        // The case without a TTH gets 39 A characters as TTH text and the directory type, so it
        // checks a folder whose name holds the searched TTH.
        SearchResult r = result(c.resultName, c.resultTTH.empty() ? std::string(39, 'A') : c.resultTTH);
        if (c.resultTTH.empty())
            r.setType(Path::TYPE_DIR);
        manager->SearchResultReceived(r);
        EXPECT_TRUE(manager->GetSearchResults(id, 0).empty());
        manager->DeleteSearchRequest(id);
    }
}

TEST_F(SearchManagerTest, ResultsWithEveryWordOfThePatternAreKeptAsBadResults) {
    const std::string id = passive("big film");
    ASSERT_TRUE(tickUntilCurrent(id));
    // "BIG" is in the file name and "Film" only in the folder, so the result is kept but bad; "Big
    // Film.avi" holds both words in its name.
    manager->SearchResultReceived(result("Films\\BIG.avi"));
    manager->SearchResultReceived(result("share\\Big Film.avi"));
    const std::vector<SearchResult> got = manager->GetSearchResults(id, 0);
    ASSERT_EQ(got.size(), 2u);
    // Results come out in the order they arrived.
    EXPECT_FALSE(got[0].getValid());
    EXPECT_TRUE(got[1].getValid());
}

TEST_F(SearchManagerTest, LateResultOfAFinishedSearchIsNotCreditedToTheNextOne) {
    const std::string first = passive("first");
    const std::string second = passive("second");
    // first runs from T0 + 1 to T0 + 31 and second is sent at T0 + 32, so first.avi arrives while
    // second is current.
    tickUntil(now + 32);
    ASSERT_EQ(manager->GetRequestState(second), SearchRequest::CURRENT);
    manager->SearchResultReceived(result("first.avi"));
    manager->SearchResultReceived(result("second.avi"));
    const std::vector<SearchResult> got = manager->GetSearchResults(second, 0);
    ASSERT_EQ(names(got), std::vector<std::string>{"second.avi"});
    EXPECT_EQ(manager->GetRequestState(first), SearchRequest::FINISHED);
}

// What a flood of matching $SR lines during one search can make the engine
// keep, and the /search/get answer built from it, stay bounded; the caps
// per nick and per UDP sender address leave room for the other users.
TEST_F(SearchManagerTest, AFloodOfResultsIsBoundedPerSearchPerNickAndPerAddress) {
    const std::string id = passive("film");
    ASSERT_TRUE(tickUntilCurrent(id));
    // Sends count results named film<i>.avi, under one nick or under nickPrefix plus i, with the
    // given sender address; nameLength pads each name with x, and 0 leaves it short.
    auto flood = [&](size_t count, const std::string& nickPrefix, bool oneNick, const std::string& address,
                     size_t nameLength) {
        for (size_t i = 0; i < count; ++i) {
            std::string name = "share\\film" + std::to_string(i) + ".avi";
            name.resize(std::max(name.size(), nameLength), 'x');
            SearchResult r = result(name, TTH_A, oneNick ? nickPrefix : nickPrefix + std::to_string(i));
            r.setSenderIp(address);
            manager->SearchResultReceived(r);
        }
    };
    // Fetching drains the request, so every call counts only what arrived since the one before.
    auto held = [&](const std::string& nick) {
        size_t n = 0;
        for (const SearchResult& r : manager->GetSearchResults(id, 0))
            n += r.getAnswerNick() == nick ? 1 : 0;
        return n;
    };

    flood(500, "one", true, "", 0);
    EXPECT_EQ(held("one"), SearchRequest::MAX_RESULTS_PER_NICK);

    flood(5000, "udp", false, "10.0.0.9", 0);
    size_t fromAddress = 0;
    for (const SearchResult& r : manager->GetSearchResults(id, 0))
        fromAddress += r.getSenderIp() == "10.0.0.9" ? 1 : 0;
    EXPECT_EQ(fromAddress, SearchRequest::MAX_RESULTS_PER_ADDRESS);

    // Others still get in, up to the cap of the whole search.
    flood(100000, "hub", false, "", 0);
    ASSERT_EQ(manager->GetRequestState(id), SearchRequest::CURRENT);
    const std::string answer = manager->RequestSearchResults(id, 0);
    size_t answered = 0;
    for (size_t at = answer.find("<Result>"); at != std::string::npos; at = answer.find("<Result>", at + 1))
        ++answered;
    EXPECT_EQ(answered + SearchRequest::MAX_RESULTS_PER_NICK + SearchRequest::MAX_RESULTS_PER_ADDRESS,
              SearchRequest::MAX_RESULTS);
    // The answer must stay under 400 bytes per result.
    EXPECT_LT(answer.size(), SearchRequest::MAX_RESULTS * 400);
    // RequestSearchResults hands results out just as GetSearchResults does, so nothing is left
    // afterwards.
    EXPECT_TRUE(manager->GetSearchResults(id, 0).empty());
}

TEST_F(SearchManagerTest, LongResultNamesAreBoundedByTheBytesTheSearchKeeps) {
    const std::string id = passive("film");
    ASSERT_TRUE(tickUntilCurrent(id));
    // 2000 names of 4000 characters under distinct nicks, so that neither the per-nick nor the
    // per-address cap applies and only the byte cap can stop them.
    for (size_t i = 0; i < 2000; ++i) {
        std::string name = "share\\film" + std::to_string(i) + ".avi";
        name.resize(4000, 'x');
        manager->SearchResultReceived(result(name, TTH_A, "n" + std::to_string(i)));
    }
    const std::vector<SearchResult> got = manager->GetSearchResults(id, 0);
    const size_t kept = got.size();
    size_t bytes = 0;
    for (const SearchResult& r : got)
        bytes += SearchRequest::footprint(r);
    EXPECT_LE(bytes, SearchRequest::MAX_RESULT_BYTES);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, SearchRequest::MAX_RESULTS);
    // One more result of the last one's size would pass MAX_RESULT_BYTES, so the byte cap was
    // filled as far as it could go.
    EXPECT_GT(bytes + SearchRequest::footprint(got.back()), SearchRequest::MAX_RESULT_BYTES);
}

// Records each result passed to its on overload for X<0>.
class CountingListener : public SearchManagerListener {
public:
    void on(X<0>, const SearchResult& result) override { seen.push_back(result); }
    std::vector<SearchResult> seen;
};

// What a search found stays known after the page fetched it (a download
// or play of it takes its users as sources at once), for a finished
// request's life time; only files with a TTH are kept.
TEST_F(SearchManagerTest, RecentResultsOutliveTheirRequestForItsLifeTime) {
    const std::string id = passive("film");
    ASSERT_TRUE(tickUntilCurrent(id));
    // The 300-second life time of the recent results counts from this time.
    const int64_t received = now;
    manager->SearchResultReceived(result("share\\film.avi", TTH_A, "alice"));
    SearchResult folder = result("share\\film", TTH_A, "bob");
    folder.setType(Path::TYPE_DIR);
    manager->SearchResultReceived(folder);
    manager->SearchResultReceived(result("share\\film.mkv", TTH_B, "carol"));
    ASSERT_EQ(3u, manager->GetSearchResults(id, 0).size());
    // Deleting the request does not drop what it found from the recent results.
    EXPECT_TRUE(manager->DeleteSearchRequest(id));

    auto nicksOf = [&](const std::string& tth) {
        std::vector<std::string> nicks;
        for (const SearchResult& r : manager->recentResults(TTHValue(tth)))
            nicks.push_back(r.getAnswerNick());
        return nicks;
    };
    EXPECT_EQ(std::vector<std::string>{"alice"}, nicksOf(TTH_A));
    EXPECT_EQ(std::vector<std::string>{"carol"}, nicksOf(TTH_B));
    // At received + 299 alice is still a known source; at received + 300 both TTHs are forgotten.
    tickUntil(received + 299);
    EXPECT_EQ(std::vector<std::string>{"alice"}, nicksOf(TTH_A));
    tickUntil(received + 300);
    EXPECT_TRUE(nicksOf(TTH_A).empty());
    EXPECT_TRUE(nicksOf(TTH_B).empty());
}

TEST_F(SearchManagerTest, ListenersHearEveryCreditedResult) {
    CountingListener listener;
    manager->addListener(&listener);
    // No search runs yet, so this result is not passed on.
    manager->SearchResultReceived(result("lost.avi"));
    passive("film");
    tickUntil(now + 1);
    manager->SearchResultReceived(result("a\\film.avi"));
    // This matches only in its folder: kept as a bad result, and still heard.
    manager->SearchResultReceived(result("film\\other.avi"));
    manager->SearchResultReceived(result("a\\other.avi")); // unrelated: dropped
    manager->removeListener(&listener);
    ASSERT_EQ(listener.seen.size(), 2u);
    EXPECT_TRUE(listener.seen[0].getValid());
    EXPECT_FALSE(listener.seen[1].getValid());
}

// ------------------------------------------------------------- XML answer

TEST_F(SearchManagerTest, SearchResultsDocument) {
    const std::string id = passive("film");
    tickUntil(now + 1);
    // The request was sent at T0 + 1, so at T0 + 11 its expiry is 20 seconds away, as both answers
    // show.
    tickUntil(now + 10);
    SearchResult folder;
    folder.setType(Path::TYPE_DIR);
    folder.setResultName("share\\Film Folder");
    folder.setAnswerNick("carol");
    manager->SearchResultReceived(result("share\\Film <1> & more.avi", TTH_A, "alice"));
    manager->SearchResultReceived(result("films\\notes.txt", TTH_B, "bob"));
    // The remaining four are split between Results and BadResults as the golden file records.
    manager->SearchResultReceived(result("share\\notes.txt", TTH_B, "eve")); // unrelated
    manager->SearchResultReceived(folder);
    manager->SearchResultReceived(result("share\\film.mp3", TTH_B, "dave"));

    EXPECT_EQ(manager->RequestSearchResults(id, 0), golden("search/search_results.xml"));
    // Handed out: the next answer has empty lists.
    EXPECT_EQ(manager->RequestSearchResults(id, 0),
              SimpleXML::utf8Header +
                  "<SearchResults>\r\n\t<WaitTime>0</WaitTime>\r\n\t<ExpireTime>20</ExpireTime>"
                  "\r\n\t<Results/>\r\n\t<BadResults/>\r\n</SearchResults>\r\n");
}

// Another user's name and nick reach the page without bidirectional
// controls, so that a right-to-left override cannot fake an extension; the
// path stays as that user's client knows it.
TEST_F(SearchManagerTest, NamesAndNicksComeWithoutBidiControls) {
    const std::string id = passive("holiday");
    tickUntil(now + 1);
    // The name carries a right-to-left override and the nick carries isolate controls around it.
    manager->SearchResultReceived(
        result("share\\holiday_photo\u202Egpj.exe", TTH_A, "\u2067mallory\u2069"));
    const std::string answer = manager->RequestSearchResults(id, 0);
    // With the override removed, the shown name ends in .exe, and the type follows that real
    // extension.
    EXPECT_NE(answer.find("<Name>holiday_photogpj.exe</Name>"), std::string::npos) << answer;
    EXPECT_NE(answer.find("<Type>EXE</Type>"), std::string::npos) << answer;
    EXPECT_NE(answer.find("<Nick>mallory</Nick>"), std::string::npos) << answer;
    // The file path keeps the control, so it still matches the other user's share.
    EXPECT_NE(answer.find("<File>share\\holiday_photo\u202Egpj.exe</File>"), std::string::npos) << answer;
}

TEST_F(SearchManagerTest, WaitAndExpireTimesOfQueuedAndCurrentRequests) {
    const std::string current = passive("current");
    tickUntil(now + 1);
    const std::string queued = passive("queued");
    const struct {
        int64_t at;
        const std::string& id;
        int64_t wait;
        int64_t expire;
    } cases[] = {
        {T0 + 1, queued, 30, 0},   {T0 + 1, current, 0, 30}, {T0 + 21, queued, 10, 0},
        {T0 + 21, current, 0, 10}, {T0 + 31, current, 0, 0},
    };
    for (const auto& c : cases) {
        now = c.at;
        const std::string xml = manager->RequestSearchResults(c.id, 0);
        EXPECT_NE(xml.find("<WaitTime>" + std::to_string(c.wait) + "</WaitTime>"),
                  std::string::npos)
            << xml;
        EXPECT_NE(xml.find("<ExpireTime>" + std::to_string(c.expire) + "</ExpireTime>"),
                  std::string::npos)
            << xml;
    }
    // An unknown id gives an empty string rather than a document.
    EXPECT_EQ(manager->RequestSearchResults("0123456789abcdefghij", 0), "");
}

} // namespace
} // namespace search_test
