/*
 * Keeps two indexes of the same nick–TTH pairs in step: nicksByTTH, whose list order is the order
 * in which sources are asked, and tthsByNick. AddSource and DelSource update both; GetSource
 * rotates a TTH's list so that repeated calls take its nicks in turn.
 */
#include "downloads/DownloadSources.h"

#include <algorithm>
#include <cassert>

DownloadSources::DownloadSources() = default;

DownloadSources::~DownloadSources() = default;

void DownloadSources::AddSource(const TTHValue& tth, const std::string& nick) {
    assert(!nick.empty());
    if (nick.empty())
        return;
    // Making the TTH's list before the duplicate check adds nothing new on a duplicate: that list
    // already held the nick.
    NickList& nicks = nicksByTTH[tth];
    if (std::find(nicks.begin(), nicks.end(), nick) != nicks.end())
        return;
    nicks.push_back(nick);
    tthsByNick[nick].insert(tth);
}

void DownloadSources::DelSource(const TTHValue& tth) {
    auto entry = nicksByTTH.find(tth);
    if (entry == nicksByTTH.end())
        return;
    for (const std::string& nick : entry->second) {
        auto files = tthsByNick.find(nick);
        if (files == tthsByNick.end())
            continue;
        files->second.erase(tth);
        // A nick left with no file loses its entry, so isHaveNick turns false for it.
        if (files->second.empty())
            tthsByNick.erase(files);
    }
    nicksByTTH.erase(entry);
}

DownloadSources::NickList DownloadSources::GetNickList(const TTHValue& tth) const {
    auto entry = nicksByTTH.find(tth);
    return entry == nicksByTTH.end() ? NickList() : entry->second;
}

size_t DownloadSources::GetNickCount(const TTHValue& tth) const {
    auto entry = nicksByTTH.find(tth);
    return entry == nicksByTTH.end() ? 0 : entry->second.size();
}

DownloadSources::TTHSet DownloadSources::GetTTHList(const std::string& nick) const {
    assert(!nick.empty());
    auto entry = tthsByNick.find(nick);
    return entry == tthsByNick.end() ? TTHSet() : entry->second;
}

std::string DownloadSources::GetSource(const TTHValue& tth) {
    auto entry = nicksByTTH.find(tth);
    if (entry == nicksByTTH.end() || entry->second.empty())
        return std::string();
    NickList& nicks = entry->second;
    // Moves the front node to the end without copying: [a, b, c] becomes [b, c, a], and a is
    // returned.
    nicks.splice(nicks.end(), nicks, nicks.begin());
    return nicks.back();
}

bool DownloadSources::isHaveNick(const std::string& nick) const {
    assert(!nick.empty());
    return tthsByNick.count(nick) != 0;
}
