/*
 * Keeps received file results in a deque in arrival order. The oldest are dropped when the count
 * limit is reached or when they grow too old. Lookups scan the whole deque by TTH.
 */
#include "search/RecentResults.h"

void RecentResults::add(const SearchResult& result, int64_t now) {
    if (result.getType() != Path::TYPE_FILE || !result.getTTH().Valid())
        return;
    if (results.size() >= MAX_RESULTS)
        results.pop_front();
    results.push_back(Entry{now, result});
}

std::vector<SearchResult> RecentResults::find(const TTHValue& tth, int64_t now, int64_t maxAge) const {
    std::vector<SearchResult> found;
    for (const Entry& entry : results) {
        // The bound is strict: with now 100 and maxAge 30, a result received at 70 is skipped
        // here, and expire removes it.
        if (entry.received > now - maxAge && entry.result.getTTH() == tth)
            found.push_back(entry.result);
    }
    return found;
}

void RecentResults::expire(int64_t now, int64_t maxAge) {
    while (!results.empty() && results.front().received <= now - maxAge)
        results.pop_front();
}
