#pragma once

#include <list>
#include <map>
#include <set>
#include <string>

#include "TTHValue.h"

// Which users (nicks) have each queued file, in the order in which they are
// asked to connect, and the files each nick is a source of. The two maps
// always describe the same pairs; a TTH or a nick without a pair has no
// entry. Loop thread only.
class DownloadSources {
public:
    typedef std::list<std::string> NickList;
    typedef std::set<TTHValue> TTHSet;

    DownloadSources();
    virtual ~DownloadSources();

    DownloadSources(const DownloadSources&) = delete;
    DownloadSources& operator=(const DownloadSources&) = delete;

    // A nick already listed for the TTH keeps its place. The nick must not
    // be empty.
    virtual void AddSource(const TTHValue& tth, const std::string& nick);
    // Forgets the TTH and every pair it is in.
    virtual void DelSource(const TTHValue& tth);

    NickList GetNickList(const TTHValue& tth) const;
    size_t GetNickCount(const TTHValue& tth) const;
    // The nick must not be empty.
    TTHSet GetTTHList(const std::string& nick) const;
    // The next nick to ask, which then goes to the end of the TTH's list, so
    // successive calls take the sources in turn. Empty when it has none.
    std::string GetSource(const TTHValue& tth);
    // Whether the nick is a source of any TTH. The nick must not be empty.
    bool isHaveNick(const std::string& nick) const;

private:
    std::map<TTHValue, NickList> nicksByTTH;
    std::map<std::string, TTHSet> tthsByNick;
};
