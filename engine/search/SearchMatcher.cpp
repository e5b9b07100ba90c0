#include "search/SearchMatcher.h"

#include "NmdcCharset.h"
#include "Text.h"
#include "Util.h"
#include "search/Search.h"
#include "search/SearchResult.h"

namespace {

// The words of a pattern as it went out: "$" stands for a blank there.
std::vector<std::string> wordsOf(const std::string& sentPattern) {
    std::vector<std::string> words;
    std::string::size_type start = 0;
    while (start <= sentPattern.size()) {
        std::string::size_type end = sentPattern.find('$', start);
        if (end == std::string::npos)
            end = sentPattern.size();
        if (end > start)
            words.push_back(Text::toLower(sentPattern.substr(start, end - start)));
        start = end + 1;
    }
    return words;
}

bool contains(const std::string& lowerText, const std::string& lowerNeedle) {
    return lowerText.find(lowerNeedle) != std::string::npos;
}

} // namespace

SearchMatcher::SearchMatcher(const Search& search)
    : tthSearch(search.getFileType() == Search::TYPE_TTH),
      tthText(search.getSearhString()),
      lowerPattern(Text::toLower(search.getSearhString())) {
    // Peers matched what arrived in the hubs' code page, so a character
    // cp1251 cannot hold reached them as "_": match on the same words.
    if (!tthSearch)
        lowerWords = wordsOf(NmdcCharset::toUtf8(search.patternText()));
}

bool SearchMatcher::related(const SearchResult& result) const {
    if (tthSearch)
        return valid(result);
    return holdsEveryWord(Text::toLower(result.getResultName()));
}

bool SearchMatcher::valid(const SearchResult& result) const {
    // A TTH search asks for one file's content: the answer is right exactly
    // when it carries that TTH, whatever the file is called on the peer.
    if (tthSearch)
        return Util::stricmp(result.getTTH().toBase32(), tthText) == 0;
    // Names on the network join a title's words with dots, underscores or
    // other words ("Night.Train.2018.mp4"), and peers answer when every
    // word is in the name: each word of the pattern must be in the file's
    // own name, in any order. A name holding the pattern as typed stays
    // valid too: a "$" or a character cp1251 lacks went out as "_". A
    // pattern of blanks has no words and makes nothing valid by them.
    const std::string lowerName = Text::toLower(result.getName());
    return contains(lowerName, lowerPattern) || (!lowerWords.empty() && holdsEveryWord(lowerName));
}

bool SearchMatcher::holdsEveryWord(const std::string& lowerName) const {
    for (const std::string& word : lowerWords) {
        if (!contains(lowerName, word))
            return false;
    }
    return true;
}
