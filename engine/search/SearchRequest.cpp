/*
 * Keeps one search request's bookkeeping: its activity and life times come from the minimum search
 * interval, and its identifier from random bytes. addResult measures a result with footprint,
 * checks it against the caps in withinCaps, then stores it and raises the totals and the per-nick
 * and per-address counts. takeResults hands stored results out without lowering any of those
 * counts, so the caps cover the request's whole life.
 */
#include "search/SearchRequest.h"

#include <iterator>

#include "Util.h"

const char SearchRequest::ID_ALPHABET[] = "0123456789abcdefghijklmnopqrstuvwxyz";

namespace {

const unsigned ALPHABET_SIZE = sizeof(SearchRequest::ID_ALPHABET) - 1;
// The largest multiple of the alphabet size that fits a byte: bytes from
// here up are thrown away, so that every character is equally likely.
const unsigned UNBIASED_LIMIT = 256 / ALPHABET_SIZE * ALPHABET_SIZE;

} // namespace

SearchRequest::SearchRequest(const Search& aSearch, const std::string& aId,
                             int32_t minSearchInterval)
    : id(aId), search(aSearch), matcher(aSearch) {
    activityTime = activityTimeFor(minSearchInterval);
    lifeTime = lifeTimeFor(minSearchInterval);
}

int64_t SearchRequest::activityTimeFor(int32_t minSearchInterval) {
    // A non-positive interval gives 0; for example an interval of 5 gives an activity time of 10
    // seconds and, through lifeTimeFor, a life time of 100.
    return 2 * static_cast<int64_t>(minSearchInterval > 0 ? minSearchInterval : 0);
}

int64_t SearchRequest::lifeTimeFor(int32_t minSearchInterval) {
    return 10 * activityTimeFor(minSearchInterval);
}

std::string SearchRequest::generateId() {
    std::string result;
    result.reserve(ID_LENGTH);
    unsigned char bytes[32];
    while (result.size() < ID_LENGTH) {
        Util::fillRandom(bytes, sizeof(bytes));
        for (unsigned char byte : bytes) {
            // With 36 characters the limit is 252, so bytes 252 to 255 are skipped. A byte of 40
            // becomes character 40 % 36 = 4, which is '4'.
            if (byte >= UNBIASED_LIMIT)
                continue;
            result += ID_ALPHABET[byte % ALPHABET_SIZE];
            if (result.size() == ID_LENGTH)
                break;
        }
    }
    return result;
}

bool SearchRequest::isWellFormedId(const std::string& candidate) {
    if (candidate.size() != ID_LENGTH)
        return false;
    for (char c : candidate) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

size_t SearchRequest::footprint(const SearchResult& result) {
    return sizeof(SearchResult) + result.getResultName().size() + result.getName().size() +
           result.getAnswerNick().size() + result.getSearchingNick().size() +
           result.getTypeStr().size() + result.getSenderIp().size();
}

bool SearchRequest::withinCaps(const SearchResult& result, size_t bytes) const {
    // Subtracting from the cap rather than adding to creditedBytes cannot overflow, since
    // creditedBytes never exceeds MAX_RESULT_BYTES.
    if (resultCount >= MAX_RESULTS || bytes > MAX_RESULT_BYTES - creditedBytes)
        return false;
    auto nick = perNick.find(result.getAnswerNick());
    if (nick != perNick.end() && nick->second >= MAX_RESULTS_PER_NICK)
        return false;
    // Results with no sender address, such as those that come through the hub, are limited only
    // per nick.
    if (result.getSenderIp().empty())
        return true;
    auto address = perAddress.find(result.getSenderIp());
    return address == perAddress.end() || address->second < MAX_RESULTS_PER_ADDRESS;
}

bool SearchRequest::addResult(const SearchResult& result) {
    const size_t bytes = footprint(result);
    if (!withinCaps(result, bytes))
        return false;
    results.push_back(result);
    ++resultCount;
    creditedBytes += bytes;
    ++perNick[result.getAnswerNick()];
    if (!result.getSenderIp().empty())
        ++perAddress[result.getSenderIp()];
    return true;
}

std::vector<SearchResult> SearchRequest::takeResults(size_t count) {
    // For example, with 5 held, a count of 3 moves the first 3 and leaves 2; a count of 0 or 7
    // moves all 5.
    const size_t n = (count != 0 && count < results.size()) ? count : results.size();
    std::vector<SearchResult> taken(
        std::make_move_iterator(results.begin()),
        std::make_move_iterator(results.begin() + static_cast<std::ptrdiff_t>(n)));
    results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(n));
    return taken;
}
