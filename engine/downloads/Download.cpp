#include "downloads/Download.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <new>
#include <vector>

#include <sys/stat.h>

#include "FileException.h"
#include "Settings.h"
#include "Util.h"
#include "downloads/DownloadChunk.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileManager.h"

const char* const Download::PriorityStr[PRIORITY_COUNT] = {"pause", "low", "normal", "high"};
const char* const Download::PART_SUFFIX = ".part";

Download::DownloadPriority Download::StringToPriority(const std::string& aText) {
    for (int i = 0; i < PRIORITY_COUNT; ++i) {
        if (aText == PriorityStr[i])
            return static_cast<DownloadPriority>(i);
    }
    return PRIORITY_NORMAL;
}

std::string Download::PriorityToString(DownloadPriority aPriority) {
    if (aPriority < 0 || aPriority >= PRIORITY_COUNT)
        return PriorityStr[PRIORITY_NORMAL];
    return PriorityStr[aPriority];
}

namespace {

Path dataFileOf(const Path& aFolder, const std::string& aName) {
    if (aFolder.empty())
        throw FileException("No download folder");
    if (!VirtualFile::isPlainFileName(aName))
        throw FileException("Invalid file name: " + aName);
    // appendFileName works on plain folders only; a mount point is one too.
    Path data(aFolder.internalPath(), Path::TYPE_DIR);
    data.appendFileName(aName + Download::PART_SUFFIX);
    // What can be told without waiting for the disk is refused here, so
    // that the caller can answer at once; the rest (a full or read-only
    // disk) becomes the download's error once its file is opened. A stat
    // never waits for a disk that takes no writes. A folder that names
    // nothing is no error here: the opening makes it for a download with
    // nothing listed, and holds one with listed bytes ("The download folder
    // is not available"), which must stay a download the queue lists and
    // the user can continue or delete (a disk not mounted at a start).
    // Looked at without its final "/", so that a file at the folder's own
    // name is told from one on the way to it.
    std::string folder = aFolder.nativePath();
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return data;
        throw FileException(aFolder.nativePath() + ": " + Util::translateError(error), error);
    }
    if (!S_ISDIR(info.st_mode))
        throw FileException(aFolder.nativePath() + ": " + Util::translateError(ENOTDIR), ENOTDIR);
    if (::stat(data.nativePath().c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        throw FileException(data.nativePath() + ": " + Util::translateError(EISDIR), EISDIR);
    return data;
}

} // namespace

Download::Download(const TTHValue& aTTH, const std::string& aName, uint64_t aSize,
                   const timeval& aAdded, DownloadPriority aPriority, const Path& aFolder)
    : DownloadInfo(aTTH, aName, aSize, aAdded, aFolder), error(false), priority(aPriority),
      lastSearchTime(0), inviteTime(0), fileHandle(nullptr), memoryOnly(false) {
    assert(aSize > 0);
    assert(aFolder.type() != Path::TYPE_FILE);
    fileHandle =
        VirtualFileManager::instance()->Open(aTTH, aSize, dataFileOf(aFolder, aName), false);
    if (!fileHandle)
        throw std::bad_alloc();
    takeFileError();
}

Download::Download(const TTHValue& aTTH, const std::string& aName, uint64_t aSize,
                   const timeval& aAdded, DownloadPriority aPriority)
    : DownloadInfo(aTTH, aName, aSize, aAdded, Path(Path::TYPE_DIR)), error(false),
      priority(aPriority), lastSearchTime(0), inviteTime(0), fileHandle(nullptr), memoryOnly(true) {
    assert(aSize > 0);
    fileHandle = VirtualFileManager::instance()->OpenFake(aTTH, aSize);
    if (!fileHandle)
        throw std::bad_alloc();
}

Download::~Download() {
    assert(_chunks.empty());
    // Only reached through a broken contract; the chunks then go back to the
    // file instead of being left acquired for ever.
    std::vector<DownloadChunk*> left;
    for (const auto& entry : _chunks)
        left.push_back(entry.second);
    for (DownloadChunk* chunk : left)
        ReleaseChunk(chunk);

    VirtualFileManager* manager = VirtualFileManager::instance();
    manager->Close(fileHandle);
    manager->DeleteInfo(TTH());
}

bool Download::isCompleted() const {
    return VirtualFileManager::instance()->Completed(fileHandle);
}

bool Download::isStored() const {
    return VirtualFileManager::instance()->Finished(fileHandle);
}

uint64_t Download::downloadedSize() const {
    return VirtualFileManager::instance()->WritedData(fileHandle);
}

uint64_t Download::flushedSize() const {
    return VirtualFileManager::instance()->FlushedData(fileHandle);
}

void Download::Priority(DownloadPriority aPriority) {
    const bool resumed = priority == PRIORITY_PAUSE && aPriority != PRIORITY_PAUSE;
    priority = aPriority;
    if (isStopped())
        resetSpeed();
    // Nothing was written while it was paused, but another program may
    // have written, cut or deleted its ".part". One in error is opened
    // again instead (Reopen), which trusts only its state file.
    if (resumed && !error && !memoryOnly)
        VirtualFileManager::instance()->CheckBeforeWriting(fileHandle);
}

void Download::addReceived(uint64_t aBytes, const timeval& aNow) {
    if (!isStopped())
        speed.put(aBytes, aNow);
}

void Download::takeFileError() {
    VirtualFileManager* manager = VirtualFileManager::instance();
    if (manager->Error(fileHandle)) {
        error = true;
        errorText = manager->ErrorText(fileHandle);
        resetSpeed();
    }
}

void Download::Reopen() {
    error = false;
    errorText.clear();
    VirtualFileManager::instance()->Reopen(fileHandle);
    takeFileError();
}

DownloadChunk* Download::AcquireChunk(uint64_t aSmallest, uint64_t aLargest) {
    const int32_t setting = Settings::instance()->get(Settings::DOWNLOAD_MAX_CHUNK_SIZE);
    const uint64_t largest = std::min(static_cast<uint64_t>(setting > 0 ? setting : 1), aLargest);
    VirtualFileChunk* fileChunk =
        VirtualFileManager::instance()->AcquireChunk(fileHandle, largest, aSmallest);
    if (!fileChunk)
        return nullptr;
    assert(fileChunk->Size() > 0 && !fileChunk->Completed());
    auto* chunk = new DownloadChunk(this, fileChunk);
    _chunks.Add(chunk);
    return chunk;
}

void Download::WriteChunk(DownloadChunk* aChunk) {
    assert(aChunk && aChunk->getDownload() == this && aChunk->getChunk());
    VirtualFileManager::instance()->WriteChunk(fileHandle, aChunk->getChunk());
    takeFileError();
    endChunk(aChunk);
}

void Download::ReleaseChunk(DownloadChunk* aChunk) {
    assert(aChunk && aChunk->getDownload() == this && aChunk->getChunk());
    VirtualFileManager* manager = VirtualFileManager::instance();
    if (aChunk->getChunk()->Completed()) {
        manager->WriteChunk(fileHandle, aChunk->getChunk());
        takeFileError();
    } else {
        manager->ReleaseChunk(fileHandle, aChunk->getChunk());
    }
    endChunk(aChunk);
}

void Download::endChunk(DownloadChunk* aChunk) {
    _chunks.Del(aChunk);
    delete aChunk;
}
