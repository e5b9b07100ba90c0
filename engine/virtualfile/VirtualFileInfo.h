#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "virtualfile/VirtualFile.h"

class _VirtualFileHandle;

// VirtualFileManager's entry for one TTH: the file, how many handles are
// open on it and which of them are readers, in the order they are served.
// Exists exactly while at least one handle is open. Loop thread only.
struct VirtualFileInfo {
    explicit VirtualFileInfo(std::unique_ptr<VirtualFile> aFile) : _file(std::move(aFile)) {}

    std::unique_ptr<VirtualFile> _file;
    int32_t handleCount = 0;
    // Not owned; a handle leaves the list when it is closed.
    std::vector<_VirtualFileHandle*> readers;
};
