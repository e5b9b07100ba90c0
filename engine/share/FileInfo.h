#pragma once

#include <cstdint>

#include "Path.h"

// What the share map keeps per root: the folder or file the user shared and
// the root's total size (0 until its first scan).
class FileInfo {
public:
    FileInfo(const Path& aPath, uint64_t aSize);
    virtual ~FileInfo();

    FileInfo(const FileInfo&) = default;
    FileInfo& operator=(const FileInfo&) = default;

    const Path& path() const { return sharedPath; }
    uint64_t size() const { return totalSize; }
    void size(uint64_t aSize) { totalSize = aSize; }

private:
    Path sharedPath;
    uint64_t totalSize;
};
