#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "TTHValue.h"
#include "search/SearchResult.h"

// The files other users answered the engine's searches with lately, kept
// apart from the requests: the page fetches a text search's results (which
// hands them out of the request) and the user picks one to play or
// download later; the user who answered is a source of that TTH at once,
// before the download's own TTH search can go out. Bounded in count and in
// age. Loop thread only (the search manager's).
class RecentResults {
public:
    // A search takes in at most SearchRequest::MAX_RESULTS; this keeps the
    // last few searches' worth.
    static constexpr size_t MAX_RESULTS = 4096;

    // Keeps a file result that carries a TTH, received at loop second `now`.
    void add(const SearchResult& result, int64_t now);
    // The results with that TTH received after `now - maxAge`, oldest first.
    std::vector<SearchResult> find(const TTHValue& tth, int64_t now, int64_t maxAge) const;
    // Forgets results received at or before `now - maxAge`.
    void expire(int64_t now, int64_t maxAge);
    size_t size() const { return results.size(); }

private:
    struct Entry {
        int64_t received;
        SearchResult result;
    };
    std::deque<Entry> results; // in arrival order
};
