#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "SimpleXMLReader.h"
#include "TTHValue.h"
#include "downloads/Download.h"
#include "downloads/UnverifiedDownloadList.h"

// The download queue, always in queue order (downloadPriorityCompare), and
// by TTH. Holds each download once; the downloads themselves are created and
// deleted by DownloadManager. Every change to a download kept on disk
// rewrites "downloads.xml". Loop thread only.
class DownloadList {
public:
    typedef std::vector<Download*> List;
    typedef List::const_iterator const_iterator;
    // The attributes of one queue file entry exactly as they were read.
    typedef SimpleXMLReader::StringPairList RawEntry;

    // Loads the queue file (DownloadListSerializer::LoadState).
    DownloadList();
    virtual ~DownloadList();

    DownloadList(const DownloadList&) = delete;
    DownloadList& operator=(const DownloadList&) = delete;

    void Add(Download* aDownload);
    void Del(Download* aDownload);
    Download* Get(const TTHValue& aTTH) const;
    void SetPriority(Download* aDownload, Download::DownloadPriority aPriority);
    // Every download not at "high" goes to "pause".
    void PauseAll();
    // Every "pause" download goes to "normal"; errors stay as they are.
    void ContinueAll();
    // The text a download is held with changed without a change of its
    // priority: the queue file keeps it ("error").
    void HeldChanged(const Download* aDownload);

    const_iterator begin() const { return downloads.begin(); }
    const_iterator end() const { return downloads.end(); }
    size_t size() const { return downloads.size(); }
    bool empty() const { return downloads.empty(); }

    // Queue file entries that could not be made into downloads at load (a
    // bad size, a name that cannot be a file's, ...; a folder that is away
    // is no reason: that download is loaded and held). They are written
    // back with every save so that nothing the user queued is lost; a later
    // start retries them. An entry whose TTH is queued again is dropped.
    const std::vector<RawEntry>& Unloaded() const { return unloaded; }
    // The "tth" text of a kept entry; empty when it has none.
    static const std::string& tthOf(const RawEntry& aEntry);

    // A queue file entry whose download had got its final name: no ".part"
    // left, and a file of the download's size under its name. A stop came
    // between the rename and the rewrite of the lists. It is no download
    // any more: the download manager checks the file whole, and the entry
    // is written back by every save until that check has an outcome.
    struct FinishedEntry {
        // The final file, as "unverified.xml" would name it.
        UnverifiedDownloadList::Entry file;
        Download::DownloadPriority priority = Download::PRIORITY_NORMAL;
        RawEntry raw;
    };
    const std::vector<FinishedEntry>& FinishedUnlisted() const { return finished; }
    const FinishedEntry* getFinished(const TTHValue& aTTH) const;
    // The check of the entry's file has an outcome: the entry goes.
    void dropFinished(const TTHValue& aTTH);

    // Higher priority first; at equal priority the earlier added first.
    static bool downloadPriorityCompare(const Download* a, const Download* b);

private:
    friend class DownloadListSerializer;

    // For the loader: enters without saving.
    void addLoaded(Download* aDownload);
    void keepUnloaded(RawEntry&& aEntry) { unloaded.push_back(std::move(aEntry)); }
    void keepFinished(FinishedEntry&& aEntry) { finished.push_back(std::move(aEntry)); }
    void dropUnloaded(const TTHValue& aTTH);
    void sort();
    void save() const;

    List downloads;
    std::map<TTHValue, Download*> byTTH;
    std::vector<RawEntry> unloaded;
    std::vector<FinishedEntry> finished;
};
