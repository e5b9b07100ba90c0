/*
 * Checks SearchRequest: the shape and spread of generated identifiers, which identifiers pass the
 * well-formedness check, how activity and life times follow from the minimum search interval, when
 * a sent request expires, and how held results are handed out. Each request is built from a
 * default Search with one fixed well-formed identifier, so only the interval and the calls under
 * test vary.
 */
#include "search/SearchRequest.h"

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(SearchRequestTest, IdentifiersAreTwentyDigitsOrLowerCaseLettersAndDiffer) {
    // Checks the 20-character, digit-or-lowercase shape on its own, so a generator and a validator
    // that agree on a wrong alphabet still fail.
    const auto shape = [](const std::string& id) {
        return id.size() == 20 && std::all_of(id.begin(), id.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
               });
    };
    std::set<std::string> ids;
    std::set<char> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = SearchRequest::generateId();
        ASSERT_TRUE(shape(id)) << id;
        ASSERT_TRUE(SearchRequest::isWellFormedId(id)) << id;
        ids.insert(id);
        seen.insert(id.begin(), id.end());
    }
    // A set of size 2000 means no identifier came out twice.
    EXPECT_EQ(ids.size(), 2000u);
    // 40000 draws leave out none of the 36 characters unless the alphabet
    // or the reduction onto it is wrong.
    EXPECT_EQ(seen.size(), 36u);
}

TEST(SearchRequestTest, WellFormedIdentifiers) {
    const struct {
        const char* id;
        bool wellFormed;
    } cases[] = {
        {"0123456789abcdefghij", true},   {"0123456789abcdefghi", false},
        {"0123456789abcdefghijk", false}, {"0123456789Abcdefghij", false},
        {"0123456789abcdefgh-j", false},  {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SearchRequest::isWellFormedId(c.id), c.wellFormed) << c.id;
}

TEST(SearchRequestTest, TimesFollowTheMinimumSearchInterval) {
    const struct {
        int32_t interval;
        int64_t activity;
        int64_t life;
    } cases[] = {{15, 30, 300}, {1, 2, 20}, {0, 0, 0}, {-5, 0, 0}};
    for (const auto& c : cases) {
        SearchRequest request(Search(), "0123456789abcdefghij", c.interval);
        EXPECT_EQ(request.getActivityTime(), c.activity) << c.interval;
        EXPECT_EQ(request.getLifeTime(), c.life) << c.interval;
        EXPECT_EQ(request.getStartTime(), 0) << c.interval;
    }
}

TEST(SearchRequestTest, UnsentRequestNeverExpires) {
    SearchRequest request(Search(), "0123456789abcdefghij", 15);
    // Start time stays 0 until it is set, and at 0 life never ends, however late the check.
    EXPECT_FALSE(request.lifeExpired(1000000));
    request.setStartTime(1000);
    EXPECT_FALSE(request.activityExpired(1030));
    // Both limits include their last second: started at 1000 with interval 15, activity lasts
    // through 1000+30=1030 and has ended at 1031, and life lasts through 1000+300=1300 and has
    // ended at 1301.
    EXPECT_TRUE(request.activityExpired(1031));
    EXPECT_FALSE(request.lifeExpired(1300));
    EXPECT_TRUE(request.lifeExpired(1301));
}

TEST(SearchRequestTest, ResultsAreTakenOnceInArrivalOrderAndStillCounted) {
    SearchRequest request(Search(), "0123456789abcdefghij", 15);
    for (const char* name : {"a", "b", "c", "d"}) {
        SearchResult result;
        result.setResultName(name);
        request.addResult(result);
    }
    const struct {
        size_t count;
        std::vector<std::string> names;
    } steps[] = {{2, {"a", "b"}}, {0, {"c", "d"}}, {0, {}}};
    for (const auto& step : steps) {
        std::vector<std::string> names;
        for (const SearchResult& r : request.takeResults(step.count))
            names.push_back(r.getName());
        EXPECT_EQ(names, step.names);
    }
    // getResultCount counts every result ever added, while heldResults counts only those not yet
    // taken.
    EXPECT_EQ(request.getResultCount(), 4u);
    EXPECT_EQ(request.heldResults(), 0u);
}

} // namespace
