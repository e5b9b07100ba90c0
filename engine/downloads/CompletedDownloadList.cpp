/*
 * Keeps the completed download records in completion order and indexed by TTH, so Add and Del must
 * keep both containers in step.
 */
#include "downloads/CompletedDownloadList.h"

#include <algorithm>
#include <cassert>

CompletedDownloadList::CompletedDownloadList() = default;

CompletedDownloadList::~CompletedDownloadList() = default;

void CompletedDownloadList::Add(DownloadInfo* aInfo) {
    assert(aInfo && !Get(aInfo->TTH()));
    byTTH[aInfo->TTH()] = aInfo;
    infos.push_back(aInfo);
}

void CompletedDownloadList::Del(DownloadInfo* aInfo) {
    assert(aInfo);
    auto it = byTTH.find(aInfo->TTH());
    // The TTH entry is erased only when it maps to this same record; the vector loses every copy
    // of the pointer.
    if (it != byTTH.end() && it->second == aInfo)
        byTTH.erase(it);
    infos.erase(std::remove(infos.begin(), infos.end(), aInfo), infos.end());
}

DownloadInfo* CompletedDownloadList::Get(const TTHValue& aTTH) const {
    auto it = byTTH.find(aTTH);
    return it == byTTH.end() ? nullptr : it->second;
}
