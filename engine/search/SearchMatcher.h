#pragma once

#include <string>
#include <vector>

class Search;
class SearchResult;

// Tells whether a received result answers one search. NMDC results carry no
// request identifier, and anyone who can reach the UDP port or the hub can
// send $SR lines, so the search manager keeps only results that match the
// search that is running.
//
// Built once per request (the pattern is lower-cased and split here, not per
// result). Plain data; loop thread only.
class SearchMatcher {
public:
    explicit SearchMatcher(const Search& search);

    // The result belongs to the search: for a TTH search it carries that
    // TTH; otherwise every word of the pattern, as the hub passed it on to
    // the peers, occurs in the result's full name, in any letter case (that
    // is how peers choose what they answer, folders on the way included).
    bool related(const SearchResult& result) const;
    // What the API lists under "Results" rather than "BadResults": the TTH
    // for a TTH search, else the file name itself (not its folders) holds
    // every word of the pattern, in any order.
    bool valid(const SearchResult& result) const;

private:
    bool holdsEveryWord(const std::string& lowerName) const;

    bool tthSearch;
    std::string tthText;
    std::string lowerPattern;
    std::vector<std::string> lowerWords;
};
