#pragma once

#include <cstdint>
#include <string>

#include <sys/time.h>

#include "Path.h"
#include "TTHValue.h"

// What is known of a download: the base of a queued Download and, on its own,
// the record of a finished one. Loop thread only.
class DownloadInfo {
public:
    // aFolder is empty for a memory-only download.
    DownloadInfo(const TTHValue& aTTH, const std::string& aName, uint64_t aSize,
                 const timeval& aAdded, const Path& aFolder);
    virtual ~DownloadInfo();

    DownloadInfo(const DownloadInfo&) = delete;
    DownloadInfo& operator=(const DownloadInfo&) = delete;

    const TTHValue& TTH() const { return tth; }
    // The file name without the ".part" suffix.
    const std::string& getName() const { return name; }
    uint64_t getSize() const { return size; }
    const Path& getPath() const { return folder; }
    const timeval& addedTime() const { return added; }

private:
    TTHValue tth;
    std::string name;
    uint64_t size;
    Path folder;
    timeval added;
};
