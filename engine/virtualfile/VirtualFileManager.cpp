/*
 * Keeps one VirtualFileInfo per TTH in files, each counting the handles open on it and listing its
 * readers in the order they are served. Open either joins an existing entry, revives a matching
 * file from closing, or makes a new VirtualFile; Close drops the entry with its last handle and
 * parks the file in closing until its jobs come back. AcquireChunk and releaseUnread split the
 * DOWNLOAD_BUFFER_SIZE setting evenly among the readers into windows at their positions. Disk work
 * that must follow the queued jobs is posted to jobs.syncs(), and its outcome is handed to a done
 * on the loop thread.
 */
#include "virtualfile/VirtualFileManager.h"

#include <algorithm>
#include <cassert>
#include <new>
#include <vector>

#include <unistd.h>

#include "File.h"
#include "FileRecord.h"
#include "FileException.h"
#include "Settings.h"
#include "Util.h"
#include "virtualfile/SafeFileWriter.h"
#include "virtualfile/StateFileTickets.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileSerializer.h"

VirtualFileManager::VirtualFileManager() = default;

// Stopping first lets every outstanding job and its done run while the files they refer to still
// exist. Only then are the entries and closing files dropped, and jobs goes last because it is
// declared first.
VirtualFileManager::~VirtualFileManager() {
    StopSyncs();
    files.clear();
    closing.clear();
}

VirtualFile& VirtualFileManager::file(const _VirtualFileHandle* aHandle) {
    assert(aHandle && aHandle->_fileInfo && aHandle->_fileInfo->_file);
    return *aHandle->_fileInfo->_file;
}

// made owns a new entry until handleOn enters it, so a bad_alloc anywhere frees it and leaves
// files unchanged. A FileException from constructing the VirtualFile is not caught here.
_VirtualFileHandle* VirtualFileManager::Open(const TTHValue& aTTH, uint64_t aSize,
                                             const Path& aPath, bool aComplete) {
    std::unique_ptr<VirtualFileInfo> made;
    VirtualFileInfo* info = nullptr;
    try {
        auto it = files.find(aTTH);
        if (it != files.end()) {
            info = it->second.get();
        } else {
            // A closed file of the same TTH and kind goes on with its chunks, instead of a second
            // VirtualFile being made for that TTH.
            std::unique_ptr<VirtualFile> newFile = takeClosing(aTTH, aPath, aComplete);
            if (!newFile)
                newFile = aPath.empty()
                              ? std::make_unique<VirtualFile>(aTTH, aSize)
                              : std::make_unique<VirtualFile>(aTTH, aSize, aPath, aComplete, jobs);
            made = std::make_unique<VirtualFileInfo>(std::move(newFile));
            info = made.get();
        }
        return handleOn(aTTH, std::move(made), info);
    } catch (const std::bad_alloc&) {
        // An entry other handles use is left as it was.
        return nullptr;
    }
}

// This overload never revives a closing file. When the TTH is already open, aOpened is not used
// and is destroyed with the argument.
_VirtualFileHandle* VirtualFileManager::Open(const TTHValue& aTTH, uint64_t aSize,
                                             const Path& aPath, std::unique_ptr<File> aOpened) {
    try {
        auto it = files.find(aTTH);
        if (it != files.end())
            return handleOn(aTTH, nullptr, it->second.get());
        auto made = std::make_unique<VirtualFileInfo>(
            std::make_unique<VirtualFile>(aTTH, aSize, aPath, std::move(aOpened), jobs));
        VirtualFileInfo* info = made.get();
        return handleOn(aTTH, std::move(made), info);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// A new entry (aMade) is entered only once its handle exists.
_VirtualFileHandle* VirtualFileManager::handleOn(const TTHValue& aTTH,
                                                 std::unique_ptr<VirtualFileInfo> aMade,
                                                 VirtualFileInfo* aInfo) {
    // The handle is made before the entry is entered, so a failed allocation leaves no entry
    // without a handle. The count is raised last, so it counts only handles that exist.
    std::unique_ptr<_VirtualFileHandle> handle(new _VirtualFileHandle(aInfo));
    if (aMade)
        files.emplace(aTTH, std::move(aMade));
    ++aInfo->handleCount;
    return handle.release();
}

bool VirtualFileManager::openedStamp(const TTHValue& aTTH, File::Stamp& aStamp) const {
    auto it = files.find(aTTH);
    if (it == files.end())
        return false;
    const int descriptor = it->second->_file->dataFileDescriptor();
    // The stamp is taken from the descriptor as it is now, so the caller can compare it with the
    // file it opened itself.
    return descriptor != -1 && File::stampOf(descriptor, aStamp);
}

_VirtualFileHandle* VirtualFileManager::OpenFake(const TTHValue& aTTH, uint64_t aSize) {
    return Open(aTTH, aSize, Path(Path::TYPE_FILE), false);
}

_VirtualFileHandle* VirtualFileManager::Dup(_VirtualFileHandle* aHandle) {
    assert(aHandle);
    // On allocation failure this returns null and leaves the count unchanged.
    _VirtualFileHandle* copy = new (std::nothrow) _VirtualFileHandle(aHandle->_fileInfo);
    if (copy)
        ++aHandle->_fileInfo->handleCount;
    return copy;
}

void VirtualFileManager::Close(_VirtualFileHandle* aHandle) {
    assert(aHandle);
    VirtualFileInfo* info = aHandle->_fileInfo;
    auto& readers = info->readers;
    // The handle leaves the readers list before it is deleted, so that list never points at a
    // freed handle.
    readers.erase(std::remove(readers.begin(), readers.end(), aHandle), readers.end());
    delete aHandle;
    if (--info->handleCount > 0)
        return;
    // With the last handle gone, the entry is erased at once. A later Open of the TTH then finds
    // no entry and goes through takeClosing.
    auto entry = files.find(info->_file->TTH());
    std::unique_ptr<VirtualFile> gone = std::move(entry->second->_file);
    files.erase(entry);
    // close() returning true means nothing is still out. Otherwise closing owns the file until its
    // idle listener calls closed().
    if (gone->close())
        return;
    gone->setIdleListener([this](VirtualFile& aFile) { closed(aFile); });
    closing.push_back(std::move(gone));
}

std::unique_ptr<VirtualFile> VirtualFileManager::takeClosing(const TTHValue& aTTH, const Path& aPath,
                                                             bool aComplete) {
    // Only a file of the same TTH, path and completeness that is not discarded qualifies, and a
    // complete one must also be free of error. The first match in close order wins.
    for (auto it = closing.begin(); it != closing.end(); ++it) {
        VirtualFile& candidate = **it;
        if (candidate.TTH() != aTTH || candidate.discarded() || candidate.getPath() != aPath ||
            candidate.Finished() != aComplete || (aComplete && candidate.Error()))
            continue;
        std::unique_ptr<VirtualFile> taken = std::move(*it);
        closing.erase(it);
        // The listener is cleared so that closed() can no longer erase the file now that it is
        // open again.
        taken->cancelClose();
        taken->setIdleListener(nullptr);
        return taken;
    }
    return nullptr;
}

// Called from the last done of a closing file: it goes here.
void VirtualFileManager::closed(VirtualFile& aFile) {
    for (auto it = closing.begin(); it != closing.end(); ++it) {
        if (it->get() == &aFile) {
            // Erasing the owning pointer destroys the file. An address that is not in closing is
            // ignored.
            closing.erase(it);
            return;
        }
    }
}

void VirtualFileManager::RegisterReader(_VirtualFileHandle* aHandle) {
    assert(aHandle);
    auto& readers = aHandle->_fileInfo->readers;
    // A handle registered twice keeps its place. A new reader goes to the back of the turn order.
    if (std::find(readers.begin(), readers.end(), aHandle) == readers.end())
        readers.push_back(aHandle);
}

void VirtualFileManager::SetPos(_VirtualFileHandle* aHandle, uint64_t aOffset) {
    const uint64_t size = file(aHandle).getSize();
    assert(aOffset <= size);
    // The assert catches an offset past the end in debug builds; otherwise the offset is clamped
    // to the size.
    aHandle->_offset = std::min(aOffset, size);
}

int64_t VirtualFileManager::Read(_VirtualFileHandle* aHandle, void* aDestination,
                                 uint64_t aLength) {
    VirtualFileInfo& info = *aHandle->_fileInfo;
    VirtualFile& vfile = *info._file;
    const int64_t count = vfile.Read(aHandle->_offset, aDestination, aLength);
    // Zero or -1 leaves the position where it was.
    if (count <= 0)
        return count;
    aHandle->_offset += static_cast<uint64_t>(count);
    assert(aHandle->_offset <= vfile.getSize());
    // For a memory-only file, each successful read lets the chunks outside every reader's window
    // be released.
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
        // For example, an 8 MiB buffer and 4 readers give each reader a 2 MiB window starting at
        // its own offset.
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
        // The window is split the same way as in releaseUnread, so both agree on how much a reader
        // may have buffered ahead.
        window = static_cast<int64_t>(static_cast<uint64_t>(window) / info.readers.size());
        // Readers are served in turn, one per call.
        _VirtualFileHandle* reader = info.readers.front();
        info.readers.erase(info.readers.begin());
        info.readers.push_back(reader);
        offset = reader->_offset;
    }

    // For example, a 1073741824-byte file gives a floor of 43690 bytes, which
    // DOWNLOAD_MIN_CHUNK_SIZE raises when it is larger. A setting of zero or less is ignored.
    uint64_t floor = vfile.getSize() / FLOOR_DIVISOR;
    const int32_t minChunk = settings.get(Settings::DOWNLOAD_MIN_CHUNK_SIZE);
    if (minChunk > 0 && floor < static_cast<uint64_t>(minChunk))
        floor = static_cast<uint64_t>(minChunk);
    // The caller's largest (which follows its source's speed) never cuts
    // below the floor.
    const uint64_t largest = std::max(aLargest, floor);
    const uint64_t buffered = vfile.BufferedSize(offset);
    uint64_t chunkSize = largest;
    // For example, with a 2 MiB window, 512 KiB buffered and largest at 4 MiB, scaled is 1 MiB,
    // and the result is the greatest of that, the floor and aSmallest capped at largest.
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
    // The minimum of 1 keeps an empty file, or a zero largest, from asking for a zero-length
    // chunk.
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
    // Each reader is told before the write, because the chunk may be merged away inside
    // WriteChunk.
    for (_VirtualFileHandle* reader : readers)
        reader->fire(VirtualFileHandleListener::X<0>(), *aChunk);
    info._file->WriteChunk(aChunk);
}

void VirtualFileManager::MoveFinished(_VirtualFileHandle* aHandle, VirtualFile::Move aMove) {
    assert(aHandle);
    file(aHandle).moveFinished(std::move(aMove));
}

void VirtualFileManager::Reopen(_VirtualFileHandle* aHandle) {
    assert(aHandle);
    file(aHandle).Reopen();
}

void VirtualFileManager::DeleteInfo(const TTHValue& aTTH) {
    // Closing files of the TTH are marked discarded, so takeClosing never revives them.
    for (const auto& gone : closing) {
        if (gone->TTH() == aTTH)
            gone->discard();
    }
    auto it = files.find(aTTH);
    if (it != files.end()) {
        // An open file removes its own state file. In error, the state file is kept.
        if (!it->second->_file->Error())
            it->second->_file->removeState();
        return;
    }
    std::shared_ptr<StateFileTickets> tickets = jobs.ticketsFor(aTTH);
    // The ticket is issued on the loop thread, in call order. The job deletes the state file only
    // through runIfNewest with that ticket.
    const uint64_t ticket = tickets->issue();
    jobs.syncs().post(
        [tickets, ticket, aTTH] {
            tickets->runIfNewest(ticket, [&] { VirtualFileSerializer::DeleteInfo(aTTH); });
        },
        nullptr);
}

void VirtualFileManager::RemoveFile(const std::string& aPath) {
    // The result of unlink is ignored, and there is no done.
    jobs.syncs().post([aPath] { ::unlink(aPath.c_str()); }, nullptr);
}

void VirtualFileManager::RemovePlaced(const std::string& aPath, const File::Stamp& aPlaced) {
    jobs.syncs().post([aPath, aPlaced] { File::deletePlaced(aPath, aPlaced); }, nullptr);
}

void VirtualFileManager::MoveBack(const std::string& aFrom, const std::string& aTo,
                                  const File::Stamp& aPlaced, MovedBack aDone) {
    // moved is shared by the work on the sync thread and the done on the loop thread. It stays
    // false when the stamp check or the rename fails.
    auto moved = std::make_shared<bool>(false);
    auto work = [aFrom, aTo, aPlaced, moved] {
        File::Stamp there;
        // The name must hold a file with a stamp, and FileRecord::tell must judge it the engine's
        // own against aPlaced. Anything else returns without touching it.
        if (!FileRecord::atName(aFrom, there) ||
            FileRecord::tell(aPlaced, there, FileRecord::UNCHANGED) != FileRecord::OWN)
            return;
        *moved = File::renameWithoutReplacing(aFrom, aTo) == 0;
    };
    auto done = [moved, aDone = std::move(aDone)] {
        if (aDone)
            aDone(*moved);
    };
    jobs.syncs().post(std::move(work), std::move(done));
}

void VirtualFileManager::SaveDueStates() {
    // A copy: a save's inline done may tell the listener, which may close files.
    std::vector<TTHValue> open;
    for (const auto& entry : files)
        open.push_back(entry.first);
    for (const TTHValue& tth : open) {
        // Each TTH is looked up again, because an earlier save's done may have closed it.
        auto it = files.find(tth);
        if (it != files.end())
            it->second->_file->saveDueState();
    }
}

void VirtualFileManager::FlushAll() {
    for (auto& entry : files)
        entry.second->_file->Flush();
}

void VirtualFileManager::StartSyncs(Poller& aLoop) {
    jobs.startThreads(aLoop);
}

void VirtualFileManager::StopSyncs() {
    // Every job comes back here, also those their dones queue; closing
    // files go with their last.
    jobs.stopThreads();
}

void VirtualFileManager::ReplaceStateFile(const std::string& aPath, std::string aContent,
                                          WriteDone aDone) {
    // error is shared between the job and its done; an empty text means the file was written.
    auto error = std::make_shared<std::string>();
    auto replace = [aPath, content = std::move(aContent), error] {
        try {
            // Here, not by the caller: making a folder waits on a disk that
            // hangs, also one that exists.
            File::ensureDirectory(aPath);
            SafeFileWriter::replace(aPath, content);
        } catch (const FileException& e) {
            // The reason alone: the caller names the file (a text that
            // named it twice would read "X: X: Is a directory").
            *error = e.errCode() ? Util::translateError(e.errCode()) : e.what();
        }
    };
    auto done = [error, aDone = std::move(aDone)] {
        if (aDone)
            aDone(*error);
    };
    jobs.syncs().post(std::move(replace), std::move(done));
}
