#pragma once

#include <cstdint>

#include "Speaker.h"
#include "virtualfile/VirtualFileHandleListener.h"

struct VirtualFileInfo;

// An open handle on a virtual file with its own read position. Made by
// VirtualFileManager::Open, OpenFake or Dup, owned by whoever opened it and
// ended only by VirtualFileManager::Close. Listeners added here hear of every
// chunk written to the file while this handle is a registered reader.
// Loop thread only.
class _VirtualFileHandle : public Speaker<VirtualFileHandleListener> {
public:
    ~_VirtualFileHandle() override;

    _VirtualFileHandle(const _VirtualFileHandle&) = delete;
    _VirtualFileHandle& operator=(const _VirtualFileHandle&) = delete;

    uint64_t getPos() const { return _offset; }

private:
    friend class VirtualFileManager;

    explicit _VirtualFileHandle(VirtualFileInfo* aFileInfo);

    VirtualFileInfo* _fileInfo;
    // Never above the file's size.
    uint64_t _offset;
};
