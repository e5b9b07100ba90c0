#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "TTHValue.h"
#include "downloads/DownloadInfo.h"

// The downloads finished in this run, in completion order, and by TTH, and
// those whose check an earlier run's stop cut short (the download manager
// brings them back from UnverifiedDownloadList at start); the list itself
// is not saved. The records are created and deleted by
// DownloadManager; a TTH is in it at most once. Loop thread only.
class CompletedDownloadList {
public:
    typedef std::vector<DownloadInfo*> List;
    typedef List::const_iterator const_iterator;

    CompletedDownloadList();
    virtual ~CompletedDownloadList();

    CompletedDownloadList(const CompletedDownloadList&) = delete;
    CompletedDownloadList& operator=(const CompletedDownloadList&) = delete;

    void Add(DownloadInfo* aInfo);
    void Del(DownloadInfo* aInfo);
    DownloadInfo* Get(const TTHValue& aTTH) const;

    const_iterator begin() const { return infos.begin(); }
    const_iterator end() const { return infos.end(); }
    size_t size() const { return infos.size(); }
    bool empty() const { return infos.empty(); }

private:
    List infos;
    std::map<TTHValue, DownloadInfo*> byTTH;
};
