/*
 * Holds a download's TTH, name, size, folder and added time, fixed at construction.
 */
#include "downloads/DownloadInfo.h"

DownloadInfo::DownloadInfo(const TTHValue& aTTH, const std::string& aName, uint64_t aSize,
                           const timeval& aAdded, const Path& aFolder)
    : tth(aTTH), name(aName), size(aSize), folder(aFolder), added(aAdded) {}

DownloadInfo::~DownloadInfo() = default;
