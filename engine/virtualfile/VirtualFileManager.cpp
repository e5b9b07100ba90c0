#include "virtualfile/VirtualFileManager.h"

#include <algorithm>
#include <cassert>
#include <new>
#include <vector>

#include "Settings.h"
#include "virtualfile/DataSyncThread.h"
#include "virtualfile/DiskJobThread.h"
#include "virtualfile/SafeFileWriter.h"
#include "FileException.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileSerializer.h"

VirtualFileManager::VirtualFileManager() = default;

VirtualFileManager::~VirtualFileManager() {
    StopSyncs();
}

VirtualFile& VirtualFileManager::file(const _VirtualFileHandle* aHandle) {
    assert(aHandle && aHandle->_fileInfo && aHandle->_fileInfo->_file);
    return *aHandle->_fileInfo->_file;
}

_VirtualFileHandle* VirtualFileManager::Open(const TTHValue& aTTH, uint64_t aSize,
                                             const Path& aPath, bool aComplete) {
    std::unique_ptr<VirtualFileInfo> made;
    VirtualFileInfo* info = nullptr;
    try {
        auto it = files.find(aTTH);
        if (it != files.end()) {
            info = it->second.get();
        } else {
            std::unique_ptr<VirtualFile> newFile =
                aPath.empty() ? std::make_unique<VirtualFile>(aTTH, aSize)
                              : std::make_unique<VirtualFile>(aTTH, aSize, aPath, aComplete);
            made = std::make_unique<VirtualFileInfo>(std::move(newFile));
            info = made.get();
        }
        std::unique_ptr<_VirtualFileHandle> handle(new _VirtualFileHandle(info));
        if (made)
            files.emplace(aTTH, std::move(made));
        ++info->handleCount;
        return handle.release();
    } catch (const std::bad_alloc&) {
        // An entry other handles use is left as it was.
        return nullptr;
    }
}

_VirtualFileHandle* VirtualFileManager::OpenFake(const TTHValue& aTTH, uint64_t aSize) {
    return Open(aTTH, aSize, Path(Path::TYPE_FILE), false);
}

_VirtualFileHandle* VirtualFileManager::Dup(_VirtualFileHandle* aHandle) {
    assert(aHandle);
    _VirtualFileHandle* copy = new (std::nothrow) _VirtualFileHandle(aHandle->_fileInfo);
    if (copy)
        ++aHandle->_fileInfo->handleCount;
    return copy;
}

void VirtualFileManager::Close(_VirtualFileHandle* aHandle) {
    assert(aHandle);
    VirtualFileInfo* info = aHandle->_fileInfo;
    auto& readers = info->readers;
    readers.erase(std::remove(readers.begin(), readers.end(), aHandle), readers.end());
    delete aHandle;
    if (--info->handleCount > 0)
        return;
    // The key must outlive the entry that the erase destroys.
    const TTHValue tth = info->_file->TTH();
    files.erase(tth);
}

void VirtualFileManager::RegisterReader(_VirtualFileHandle* aHandle) {
    assert(aHandle);
    auto& readers = aHandle->_fileInfo->readers;
    if (std::find(readers.begin(), readers.end(), aHandle) == readers.end())
        readers.push_back(aHandle);
}

void VirtualFileManager::SetPos(_VirtualFileHandle* aHandle, uint64_t aOffset) {
    const uint64_t size = file(aHandle).getSize();
    assert(aOffset <= size);
    aHandle->_offset = std::min(aOffset, size);
}

int64_t VirtualFileManager::Read(_VirtualFileHandle* aHandle, void* aDestination,
                                 uint64_t aLength) {
    VirtualFileInfo& info = *aHandle->_fileInfo;
    VirtualFile& vfile = *info._file;
    const int64_t count = vfile.Read(aHandle->_offset, aDestination, aLength);
    if (count <= 0)
        return count;
    aHandle->_offset += static_cast<uint64_t>(count);
    assert(aHandle->_offset <= vfile.getSize());
    if (vfile.isMemoryOnly())
        releaseUnread(info, *aHandle);
    return count;
}

void VirtualFileManager::releaseUnread(VirtualFileInfo& aInfo, const _VirtualFileHandle& aReader) {
    const uint64_t buffer = static_cast<uint64_t>(
        static_cast<int64_t>(Settings::instance()->get(Settings::DOWNLOAD_BUFFER_SIZE)));
    VirtualFile::Windows windows;
    if (aInfo.readers.empty()) {
        // Nobody registered: the handle that reads is the only one whose
        // window is known, and memory must stay bounded all the same.
        windows.emplace(aReader._offset, buffer);
    } else {
        const uint64_t window = buffer / aInfo.readers.size();
        for (const _VirtualFileHandle* reader : aInfo.readers)
            windows.emplace(reader->_offset, window);
    }
    aInfo._file->clearMem(windows);
}

VirtualFileChunk* VirtualFileManager::AcquireChunk(_VirtualFileHandle* aHandle, uint64_t aLargest,
                                                  uint64_t aSmallest) {
    VirtualFileInfo& info = *aHandle->_fileInfo;
    VirtualFile& vfile = *info._file;
    const Settings& settings = *Settings::instance();

    int64_t window = settings.get(Settings::DOWNLOAD_BUFFER_SIZE);
    uint64_t offset = 0;
    if (!info.readers.empty()) {
        window = static_cast<int64_t>(static_cast<uint64_t>(window) / info.readers.size());
        // Readers are served in turn, one per call.
        _VirtualFileHandle* reader = info.readers.front();
        info.readers.erase(info.readers.begin());
        info.readers.push_back(reader);
        offset = reader->_offset;
    }

    uint64_t floor = vfile.getSize() / FLOOR_DIVISOR;
    const int32_t minChunk = settings.get(Settings::DOWNLOAD_MIN_CHUNK_SIZE);
    if (minChunk > 0 && floor < static_cast<uint64_t>(minChunk))
        floor = static_cast<uint64_t>(minChunk);
    // The caller's largest (which follows its source's speed) never cuts
    // below the floor.
    const uint64_t largest = std::max(aLargest, floor);
    const uint64_t buffered = vfile.BufferedSize(offset);
    uint64_t chunkSize = largest;
    if (static_cast<int64_t>(buffered) < window) {
        // A reader short of data gets small chunks, which arrive quickly;
        // how small the caller knows from how fast its source delivers.
        const auto scaled =
            static_cast<uint64_t>(static_cast<double>(buffered) / static_cast<double>(window) *
                                  static_cast<double>(largest));
        chunkSize = std::max({scaled, floor, std::min(aSmallest, largest)});
    } else if (vfile.noDisk()) {
        // Memory-only: its window is full, nothing more may be held.
        return nullptr;
    }
    return vfile.AcquireChunk(std::max<uint64_t>(chunkSize, 1), offset);
}

void VirtualFileManager::ReleaseChunk(_VirtualFileHandle* aHandle, VirtualFileChunk* aChunk) {
    assert(aChunk);
    file(aHandle).ReleaseChunk(aChunk);
}

void VirtualFileManager::WriteChunk(_VirtualFileHandle* aHandle, VirtualFileChunk* aChunk) {
    assert(aChunk);
    VirtualFileInfo& info = *aHandle->_fileInfo;
    // A listener may add or remove readers while it is told.
    const std::vector<_VirtualFileHandle*> readers(info.readers);
    for (_VirtualFileHandle* reader : readers)
        reader->fire(VirtualFileHandleListener::X<0>(), *aChunk);
    info._file->WriteChunk(aChunk);
}

bool VirtualFileManager::Rename(_VirtualFileHandle* aHandle, const std::string& aNewName) {
    assert(aHandle);
    return file(aHandle).Rename(aNewName);
}

void VirtualFileManager::Reopen(_VirtualFileHandle* aHandle) {
    assert(aHandle);
    file(aHandle).Reopen();
}

void VirtualFileManager::DeleteInfo(const TTHValue& aTTH) {
    auto it = files.find(aTTH);
    if (it != files.end() && it->second->_file->Error())
        return;
    VirtualFile::RemoveState(aTTH, it != files.end() ? it->second->_file.get() : nullptr);
}

void VirtualFileManager::FlushAll() {
    for (auto& entry : files)
        entry.second->_file->Flush();
}

void VirtualFileManager::StartSyncs(Poller& aLoop) {
    StopSyncs();
    syncThread = std::make_unique<DataSyncThread>(aLoop);
    writeThread = std::make_unique<DiskJobThread>(aLoop, WRITE_QUEUE_LIMIT);
    VirtualFile::setDataSyncThread(syncThread.get());
    VirtualFile::setDataWriteThread(writeThread.get());
}

void VirtualFileManager::StopSyncs() {
    // Writes first: a chunk taken in may still queue a sync.
    if (writeThread)
        writeThread->waitIdle();
    if (syncThread)
        syncThread->waitIdle();
    // The threads' dones will not run any more.
    for (auto& entry : files)
        entry.second->_file->settleBeforeJobsStop();
    VirtualFile::setDataWriteThread(nullptr);
    VirtualFile::setDataSyncThread(nullptr);
    writeThread.reset();
    syncThread.reset();
}

size_t VirtualFileManager::DiskJobsInFlight() const {
    return (syncThread ? syncThread->pending() : 0) + (writeThread ? writeThread->pending() : 0);
}

bool VirtualFileManager::WritesBacklogged() const {
    return writeThread && writeThread->queuedBytes() > WRITE_BACKLOG;
}

void VirtualFileManager::ReplaceStateFile(const std::string& aPath, std::string aContent) {
    if (syncThread) {
        auto replace = [aPath, aContent] {
            try {
                SafeFileWriter::replace(aPath, aContent);
            } catch (const FileException& e) {
                return std::string(e.what());
            }
            return std::string();
        };
        if (syncThread->run(std::move(replace), nullptr))
            return;
    }
    SafeFileWriter::replace(aPath, aContent);
}

void VirtualFileManager::SetStoredListener(VirtualFile::StoredListener aListener) {
    VirtualFile::setStoredListener(std::move(aListener));
}
