#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "search/Search.h"
#include "search/SearchMatcher.h"
#include "search/SearchResult.h"

// One search the search manager runs for a caller: the query, when it went
// out, how long it stays current and kept, and the results credited to it
// until they are fetched. Owned by SearchManager; loop thread only.
class SearchRequest {
public:
    // What SearchManager::GetRequestState answers; the numbers are shown to
    // API clients.
    enum State { QUEUED = 0, CURRENT = 1, FINISHED = 2, NOT_EXIST = 3 };

    static const size_t ID_LENGTH = 20;

    // What one request takes in over its whole life (results handed out
    // still count), so that a flood of $SR lines during a search costs a
    // bounded amount of memory and a bounded /search/get answer. A peer
    // answers one search with 10 results at most, and several users may
    // share one address; the caps leave ordinary searches untouched.
    static constexpr size_t MAX_RESULTS = 1000;
    static constexpr size_t MAX_RESULT_BYTES = 1024 * 1024;
    static constexpr size_t MAX_RESULTS_PER_NICK = 20;
    static constexpr size_t MAX_RESULTS_PER_ADDRESS = 200;
    // The digits, then the lower-case letters.
    static const char ID_ALPHABET[];

    // The activity time is twice minSearchInterval (seconds), the life time
    // ten activity times; a negative interval counts as 0.
    SearchRequest(const Search& aSearch, const std::string& aId, int32_t minSearchInterval);

    // ID_LENGTH characters of ID_ALPHABET drawn from the operating system's
    // random source, so that one API client cannot guess the identifiers of
    // another's searches. Throws Exception when that source cannot be read.
    static std::string generateId();
    // The activity and life time of a request made with that interval.
    static int64_t activityTimeFor(int32_t minSearchInterval);
    static int64_t lifeTimeFor(int32_t minSearchInterval);
    static bool isWellFormedId(const std::string& id);

    const std::string& getId() const { return id; }
    const Search& getSearch() const { return search; }
    // The manager sets the searching nick right before sending.
    Search& getSearch() { return search; }

    // Loop seconds at which it was sent; 0 while it has not gone out.
    int64_t getStartTime() const { return startTime; }
    void setStartTime(int64_t aTime) { startTime = aTime; }
    int64_t getActivityTime() const { return activityTime; }
    int64_t getLifeTime() const { return lifeTime; }

    // A sent request stays current while start + activity time >= now.
    bool activityExpired(int64_t now) const { return startTime + activityTime < now; }
    // A finished request is freed once start + life time < now.
    bool lifeExpired(int64_t now) const { return startTime != 0 && startTime + lifeTime < now; }

    // Built from the search at construction.
    const SearchMatcher& getMatcher() const { return matcher; }

    // Keeps the result unless that would pass one of the caps above;
    // false when it was refused.
    bool addResult(const SearchResult& result);
    // Every result ever credited, including those already taken.
    uint32_t getResultCount() const { return resultCount; }
    size_t heldResults() const { return results.size(); }
    // The memory a result is counted with against MAX_RESULT_BYTES.
    static size_t footprint(const SearchResult& result);
    // Moves the first `count` results out (0, or more than are held: all),
    // in arrival order; each result is handed out once.
    std::vector<SearchResult> takeResults(size_t count);

private:
    bool withinCaps(const SearchResult& result, size_t bytes) const;

    std::deque<SearchResult> results;
    uint32_t resultCount = 0;
    size_t creditedBytes = 0;
    // Results credited per answering nick and per UDP sender address; each
    // entry came with a credited result, so the maps stay within the caps.
    std::map<std::string, size_t> perNick;
    std::map<std::string, size_t> perAddress;
    std::string id;
    int64_t startTime = 0;
    int64_t activityTime;
    int64_t lifeTime;
    Search search;
    SearchMatcher matcher;
};
