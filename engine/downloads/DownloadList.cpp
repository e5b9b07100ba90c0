/*
 * Keeps the queue as a vector in downloadPriorityCompare order, with a TTH map for lookup, beside
 * the raw and finished entries the loader set aside. Public changes re-sort when the order can
 * move, then rewrite the queue file through DownloadListSerializer; a change to a memory-only
 * download skips the rewrite. The loader fills the list through addLoaded and the keep calls,
 * which neither sort nor save, and LoadState sorts and saves once at its end.
 */
#include "downloads/DownloadList.h"

#include <algorithm>
#include <cassert>

#include "Util.h"
#include "downloads/DownloadListSerializer.h"
#include "netcore/TimeUtils.h"

DownloadList::DownloadList() {
    DownloadListSerializer::LoadState(*this);
}

DownloadList::~DownloadList() = default;

// Example: two downloads at equal priority added at 10 s and 12 s order the 10 s one first.
bool DownloadList::downloadPriorityCompare(const Download* a, const Download* b) {
    if (a->Priority() != b->Priority())
        return a->Priority() > b->Priority();
    return a->addedTime() < b->addedTime();
}

void DownloadList::sort() {
    // Stable, so that downloads equal in both keys keep their places.
    std::stable_sort(downloads.begin(), downloads.end(), downloadPriorityCompare);
}

void DownloadList::save() const {
    DownloadListSerializer::SaveState(*this);
}

// No duplicate check: loadEntry already drops a TTH the list holds, so the map and the vector stay
// one-to-one.
void DownloadList::addLoaded(Download* aDownload) {
    byTTH[aDownload->TTH()] = aDownload;
    downloads.push_back(aDownload);
}

const std::string& DownloadList::tthOf(const RawEntry& aEntry) {
    for (const auto& attribute : aEntry) {
        if (attribute.first == "tth")
            return attribute.second;
    }
    return Util::emptyString;
}

// Matches on the Base32 text, the form the raw entries keep.
void DownloadList::dropUnloaded(const TTHValue& aTTH) {
    unloaded.erase(
        std::remove_if(unloaded.begin(), unloaded.end(),
                       [&aTTH](const RawEntry& entry) { return tthOf(entry) == aTTH.toBase32(); }),
        unloaded.end());
}

const DownloadList::FinishedEntry* DownloadList::getFinished(const TTHValue& aTTH) const {
    for (const FinishedEntry& entry : finished) {
        if (entry.file.tth == aTTH)
            return &entry;
    }
    return nullptr;
}

// Rewrites only when an entry went.
void DownloadList::dropFinished(const TTHValue& aTTH) {
    const size_t before = finished.size();
    finished.erase(std::remove_if(finished.begin(), finished.end(),
                                  [&aTTH](const FinishedEntry& entry) { return entry.file.tth == aTTH; }),
                   finished.end());
    if (finished.size() != before)
        save();
}

// A memory-only download is not written and does not replace an unloaded entry of its TTH.
void DownloadList::Add(Download* aDownload) {
    assert(aDownload && !Get(aDownload->TTH()));
    addLoaded(aDownload);
    sort();
    if (!aDownload->noDisk()) {
        // The download queued anew replaces the entry that could not load.
        dropUnloaded(aDownload->TTH());
        save();
    }
}

// The map entry goes only while it points at this very download.
void DownloadList::Del(Download* aDownload) {
    assert(aDownload);
    auto it = byTTH.find(aDownload->TTH());
    if (it != byTTH.end() && it->second == aDownload)
        byTTH.erase(it);
    downloads.erase(std::remove(downloads.begin(), downloads.end(), aDownload), downloads.end());
    if (!aDownload->noDisk())
        save();
}

Download* DownloadList::Get(const TTHValue& aTTH) const {
    auto it = byTTH.find(aTTH);
    return it == byTTH.end() ? nullptr : it->second;
}

void DownloadList::SetPriority(Download* aDownload, Download::DownloadPriority aPriority) {
    assert(aDownload);
    if (aDownload->Priority() == aPriority)
        return;
    aDownload->Priority(aPriority);
    sort();
    if (!aDownload->noDisk())
        save();
}

void DownloadList::HeldChanged(const Download* aDownload) {
    assert(aDownload);
    if (!aDownload->noDisk())
        save();
}

// Saves unconditionally; SaveState itself skips memory-only downloads.
void DownloadList::PauseAll() {
    for (Download* download : downloads) {
        if (download->Priority() != Download::PRIORITY_HIGH)
            download->Priority(Download::PRIORITY_PAUSE);
    }
    sort();
    save();
}

void DownloadList::ContinueAll() {
    for (Download* download : downloads) {
        if (download->Priority() == Download::PRIORITY_PAUSE)
            download->Priority(Download::PRIORITY_NORMAL);
    }
    sort();
    save();
}
