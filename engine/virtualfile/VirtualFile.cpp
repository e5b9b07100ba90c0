#include "virtualfile/VirtualFile.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <iterator>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "File.h"
#include "FileRecord.h"
#include "Util.h"
#include "virtualfile/DiskJobThread.h"
#include "virtualfile/DiskJobs.h"
#include "virtualfile/OwnDataFile.h"
#include "virtualfile/SafeFileWriter.h"
#include "virtualfile/StateFileTickets.h"

std::chrono::milliseconds VirtualFile::stateSaveInterval{1000};
uint64_t VirtualFile::writeSlice = 256 * 1024;

namespace {

// Job thread: the bytes [aFrom, aEnd) of a chunk's buffer to the data file
// at aBase + aFrom, aSlice bytes per call, each slice put on its way to the
// disk at once. errno of the first failure, 0 when all were written.
int writeSlices(int aFd, const uint8_t* aData, uint64_t aFrom, uint64_t aEnd, uint64_t aBase,
                uint64_t aSlice) {
    while (aFrom < aEnd) {
        const uint64_t count = std::min(aSlice, aEnd - aFrom);
        const auto at = static_cast<off_t>(aBase + aFrom);
        uint64_t done = 0;
        while (done < count) {
            const ssize_t written = ::pwrite(aFd, aData + aFrom + done, count - done, at + done);
            if (written == -1 && errno == EINTR)
                continue;
            if (written == -1)
                return errno;
            if (written == 0)
                return ENOSPC;
            done += static_cast<uint64_t>(written);
        }
        ::sync_file_range(aFd, at, static_cast<off_t>(count), SYNC_FILE_RANGE_WRITE);
        aFrom += count;
    }
    return 0;
}

// Job thread: the data file's bytes on disk; empty, or why not.
std::string syncData(int aFd) {
    return ::fdatasync(aFd) == 0 ? std::string() : Util::translateError(errno);
}

const char* const DATA_FILE_LOST = OwnDataFile::DATA_FILE_LOST;

// Job thread: what a sync found at the data file's path. Empty while it is
// still the open file's one name, else why not.
struct Named {
    std::string error;
    // The path names no file or another one: the file there now is not
    // the one written (Reopen decides what it is).
    bool lost = false;
    // It names another file (a link, another file with a second name, not
    // a regular file): nothing listed holds for it, and the state file
    // goes. A path that names nothing is no proof that the bytes are gone
    // (a folder renamed away, a disk unmounted), nor one that names a
    // regular file of one name (a copy put in its place): the listing stays.
    bool replaced = false;
};

Named checkNamed(int aFd, const std::string& aPath, const File::Stamp& aRecorded) {
    Named named;
    switch (OwnDataFile::lookUp(aFd, aPath, named.error)) {
    case OwnDataFile::NAMES_IT:
    case OwnDataFile::CANNOT_TELL:
        break;
    case OwnDataFile::NAMES_NOTHING:
        named.lost = true;
        named.error = OwnDataFile::folderThere(aPath, aRecorded)
                          ? DATA_FILE_LOST + aPath
                          : OwnDataFile::FOLDER_NOT_AVAILABLE + OwnDataFile::folderOf(aPath);
        break;
    case OwnDataFile::NAMES_UNPROVEN:
        named.lost = true;
        named.error = DATA_FILE_LOST + aPath;
        break;
    case OwnDataFile::NAMES_ANOTHER:
        named.lost = true;
        named.replaced = true;
        named.error = DATA_FILE_LOST + aPath;
        break;
    }
    return named;
}

// Job thread: bytes past the file's size are never part of it (another
// program appended them), and a whole-file check would hash them too; the
// bytes within it are never cut. errno, 0 when the file is not longer.
int cutToSize(int aFd, uint64_t aSize) {
    struct stat status;
    if (::fstat(aFd, &status) != 0)
        return errno;
    if (static_cast<uint64_t>(status.st_size) <= aSize)
        return 0;
    return ::ftruncate(aFd, static_cast<off_t>(aSize)) == 0 ? 0 : errno;
}

} // namespace

class VirtualFile::CallScope {
public:
    explicit CallScope(VirtualFile& aFile) : file(aFile) { ++file._calls; }
    ~CallScope() { --file._calls; }

private:
    VirtualFile& file;
};

VirtualFile::VirtualFile(const TTHValue& aTTH, uint64_t aSize)
    : _tth(aTTH), _size(aSize), _path(Path::TYPE_FILE), _error(false), _writedSize(0),
      _flushedSize(0), _jobs(nullptr), _readOnly(false), _opening(false), _finished(false),
      _closing(false), _changed(false), _calls(0), _jobsInFlight(0), _stateDirty(false),
      _stateSaved(false), _flushCount(0), _syncInFlight(false), _finishQueued(false),
      _closeSaveQueued(false), _discarded(false), _moving(false), _moved(false), _generation(0),
      _closeTicket(0), _self(std::make_shared<VirtualFile*>(this)), _openedStampKnown(false),
      _writtenStampKnown(false), _writeChain(std::make_shared<WriteChain>()),
      _holesRefetched(false), _changedBehind(false) {
    assert(aSize > 0);
}

VirtualFile::VirtualFile(const TTHValue& aTTH, uint64_t aSize, const Path& aPath, bool aComplete,
                         DiskJobs& aJobs)
    : _tth(aTTH), _size(aSize), _path(aPath), _error(false), _writedSize(0), _flushedSize(0),
      _jobs(&aJobs), _readOnly(aComplete), _opening(false), _finished(false), _closing(false),
      _changed(false), _calls(0), _jobsInFlight(0), _stateDirty(false), _stateSaved(false),
      _flushCount(0), _syncInFlight(false), _finishQueued(false), _closeSaveQueued(false),
      _discarded(false), _moving(false), _moved(false), _generation(0), _closeTicket(0),
      _self(std::make_shared<VirtualFile*>(this)), _openedStampKnown(false),
      _writtenStampKnown(false), _writeChain(std::make_shared<WriteChain>()),
      _holesRefetched(false), _changedBehind(false) {
    assert(aSize > 0);
    assert(!aPath.empty() && aPath.type() == Path::TYPE_FILE);
    // Also a complete file's: a state file left from its download is
    // removed in order with the TTH's other actions.
    _tickets = aJobs.ticketsFor(_tth);
    if (aComplete) {
        // A shared or finished file: reading must never create or change it,
        // and opening it read-only never waits for a disk that takes no writes.
        takeCompleteFile(std::make_unique<File>(_path.nativePath(), File::READ, File::OPEN));
        return;
    }
    // The state file is named after the TTH; refuse before touching the disk.
    if (!VirtualFileSerializer::isSafeName(_tth))
        throw FileException("Invalid TTH: " + _tth.toBase32());
    try {
        _arrived = std::make_unique<TigerTreeAccumulator>(_size);
    } catch (const std::bad_alloc&) {
        // The finished file is hashed whole instead.
    }
    CallScope call(*this);
    startOpen(false);
}

VirtualFile::VirtualFile(const TTHValue& aTTH, uint64_t aSize, const Path& aPath,
                         std::unique_ptr<File> aOpened, DiskJobs& aJobs)
    : VirtualFile(aTTH, aSize) {
    assert(!aPath.empty() && aPath.type() == Path::TYPE_FILE && aOpened);
    _path = aPath;
    _jobs = &aJobs;
    _readOnly = true;
    _tickets = aJobs.ticketsFor(_tth);
    takeCompleteFile(std::move(aOpened));
}

void VirtualFile::takeCompleteFile(std::unique_ptr<File> aFile) {
    _file = std::move(aFile);
    _chunks.emplace(0, std::make_unique<VirtualFileChunk>(*this, _size, 0, true));
    _writedSize = _flushedSize = _size;
    _finished = true;
}

VirtualFile::~VirtualFile() {
    // A file that goes with jobs in flight (a test's, or the engine's stop
    // after its drain) leaves their dones with nobody to tell.
    if (_jobs && !_closeSaveQueued && !_readOnly)
        close();
    _releasedChunks.clear();
    _chunks.clear();
    releaseDataFile();
}

bool VirtualFile::isPlainFileName(const std::string& aName) {
    return !aName.empty() && aName != "." && aName != ".." &&
           aName.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// A job, on the sync executor: the folder, the data file (the engine's own
// or a new one, OwnDataFile; made anew only where nothing of it can be
// listed or its folder is there: a new empty file would make listed chunks
// claim bytes it lacks), cut to the file's size, and the state file's
// listing, loaded in the order of the TTH's state actions; dropped for a
// data file made anew.
void VirtualFile::startOpen(bool aListed, bool aPlaced) {
    struct Opened {
        std::unique_ptr<File> file;
        File::Stamp found;
        bool own = false;
        VirtualFileSerializer::ChunkList chunks;
        std::string error;
        File::Stamp stamp;
        bool stamped = false;
    };
    _opening = true;
    auto opened = std::make_shared<Opened>();
    const uint64_t loadTicket = _tickets->issue();
    auto work = [opened, path = _path.nativePath(), known = _own, listed = aListed, placed = aPlaced,
                 tickets = _tickets,
                 loadTicket, tth = _tth, size = _size] {
        try {
            const std::string info = VirtualFileSerializer::InfoFile(tth);
            // After a start, the state file tells which file it was
            // written for, on which file system: an empty mount point is
            // not where its bytes are.
            const File::Stamp expected =
                FileRecord::namesFile(known) ? known : VirtualFileSerializer::LoadRecord(tth);
            OwnDataFile::Opened own =
                OwnDataFile::open(path, expected, listed || File::exists(info), placed);
            opened->file = std::move(own.file);
            opened->found = own.found;
            opened->own = own.own;
            opened->file->setSparse();
            const int fd = opened->file->descriptor();
            if (const int error = cutToSize(fd, size))
                throw FileException(Util::translateError(error), error);
            // The kernel refuses a seek past its file system's largest file
            // (a FAT stick's 4 GiB): such a download fails here, at once,
            // not at its first piece beyond. Nobody asked before: the loop
            // only looks at the folder (DownloadFolder::fits).
            if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0 || ::lseek(fd, 0, SEEK_SET) < 0)
                throw FileException("File too large for its file system", EFBIG);
            opened->stamped = File::stampOf(fd, opened->stamp);
            if (own.created) {
                tickets->runIfNewest(loadTicket, [&] { VirtualFileSerializer::DeleteInfo(tth); });
                return;
            }
            const int64_t dataSize = opened->file->getSize();
            tickets->runIfNewest(loadTicket, [&] {
                opened->chunks = VirtualFileSerializer::LoadState(tth, size, dataSize);
            });
        } catch (const Exception& e) {
            opened->file.reset();
            opened->error = e.what();
        }
    };
    postJob(_jobs->syncs(), std::move(work), [opened](VirtualFile& aFile) {
        aFile._opening = false;
        aFile.noteChange();
        if (!opened->error.empty()) {
            aFile.setError(opened->error);
            return;
        }
        aFile._file = std::move(opened->file);
        aFile._own = opened->found;
        aFile._jobDescriptor.reset();
        aFile.checkOpenedFile(opened->stamped ? &opened->stamp : nullptr, opened->own);
        // What a pause finds changed is measured from here until the first write.
        aFile._writtenStamp = opened->stamp;
        aFile._writtenStampKnown = opened->stamped;
        // Set before any write of this opening is queued; the write thread's from then on.
        auto chain = std::make_shared<WriteChain>();
        chain->last = opened->stamp;
        chain->known = opened->stamped;
        aFile._writeChain = std::move(chain);
        // Bytes written before this run were never hashed here.
        if (!opened->chunks.empty())
            aFile.giveUpTree();
        for (const auto& chunk : opened->chunks)
            aFile.addLoadedChunk(chunk.first, chunk.second);
        aFile.storeWaiting();
        aFile.finishIfComplete();
    });
}

VirtualFileChunk* VirtualFile::AcquireChunk(uint64_t aSize, uint64_t aOffset) {
    assert(aSize > 0 && aOffset <= _size);
    // What is on disk already is known only once the state file is loaded.
    if (_opening)
        return nullptr;
    VirtualFileChunk* chunk = GetReleasedChunk();
    if (!chunk) {
        std::unique_ptr<VirtualFileChunk> made = InitChunk(aSize, aOffset);
        if (!made)
            return nullptr;
        chunk = made.get();
        _chunks.emplace(chunk->Offset(), std::move(made));
    }
    chunk->setAcquired(true);
    return chunk;
}

VirtualFileChunk* VirtualFile::GetReleasedChunk() {
    if (_releasedChunks.empty())
        return nullptr;
    VirtualFileChunk* chunk = _releasedChunks.front();
    _releasedChunks.pop_front();
    return chunk;
}

std::unique_ptr<VirtualFileChunk> VirtualFile::InitChunk(uint64_t aSize, uint64_t aOffset) {
    // Every step moves the position strictly forward, and it wraps to 0 at
    // most once, so the search ends.
    uint64_t pos = aOffset;
    bool wrapped = false;
    for (;;) {
        if (pos == _size) {
            if (wrapped)
                return nullptr;
            wrapped = true;
            pos = 0;
        }
        auto found = _chunks.lower_bound(pos);
        if (found == _chunks.end()) {
            if (!_chunks.empty()) {
                const VirtualFileChunk& last = *_chunks.rbegin()->second;
                if (pos > last.Offset() && pos < last.End()) {
                    pos = last.End();
                    if (pos == _size)
                        continue;
                }
            }
            return makeChunk(std::min(aSize, _size - pos), pos);
        }
        const VirtualFileChunk& next = *found->second;
        if (next.Offset() == pos) {
            pos = next.End();
            continue;
        }
        if (found == _chunks.begin())
            return makeChunk(std::min(aSize, next.Offset() - pos), pos);
        const VirtualFileChunk& earlier = *std::prev(found)->second;
        if (earlier.End() == next.Offset()) {
            pos = next.End();
            continue;
        }
        if (pos >= earlier.End())
            return makeChunk(std::min(aSize, next.Offset() - pos), pos);
        pos = earlier.End();
    }
}

std::unique_ptr<VirtualFileChunk> VirtualFile::makeChunk(uint64_t aSize, uint64_t aOffset) {
    if (aSize == 0)
        return nullptr;
    try {
        return std::make_unique<VirtualFileChunk>(*this, aSize, aOffset, false);
    } catch (const std::bad_alloc&) {
        // Nothing to hand out this time; the caller tries again later.
        return nullptr;
    }
}

bool VirtualFile::holds(const VirtualFileChunk* aChunk) const {
    auto it = _chunks.find(aChunk->Offset());
    return it != _chunks.end() && it->second.get() == aChunk;
}

void VirtualFile::ReleaseChunk(VirtualFileChunk* aChunk) {
    assert(aChunk && holds(aChunk) && aChunk->Acquired() && !aChunk->Completed());
    aChunk->setAcquired(false);
    _releasedChunks.push_back(aChunk);
}

void VirtualFile::WriteChunk(VirtualFileChunk* aChunk) {
    assert(aChunk && holds(aChunk) && aChunk->Acquired() && aChunk->Completed());
    aChunk->setAcquired(false);
    if (isMemoryOnly()) {
        _writedSize += aChunk->Size();
        return;
    }
    CallScope call(*this);
    if (_file && !_readOnly)
        queueStore(*aChunk, aChunk->Size());
    else if (!_opening && !_error)
        aChunk->failWrite(EBADF);
    // else written once the data file is open (storeWaiting): a file in
    // error has let its data file go, and keeps the chunk until Reopen
    settleStores();
}

void VirtualFile::storeFilled(VirtualFileChunk& aChunk) {
    if (!_file || _readOnly || aChunk.Flushed() || aChunk.writeError() != 0)
        return;
    const uint64_t filled = aChunk.SelfOffset();
    const uint64_t whole =
        aChunk.StoredOffset() + (filled - aChunk.StoredOffset()) / writeSlice * writeSlice;
    // A few slices per job: each job costs two thread hand-overs, each slice
    // only its copy.
    if (whole - aChunk.StoredOffset() < SLICES_PER_JOB * writeSlice)
        return;
    CallScope call(*this);
    queueStore(aChunk, whole);
}

void VirtualFile::queueStore(VirtualFileChunk& aChunk, uint64_t aEnd) {
    // Once a write of it failed the chunk is fetched again anyway.
    if (aChunk.writeError() != 0 || aChunk.StoredOffset() >= aEnd)
        return;
    if (!jobDescriptor()) {
        aChunk.failWrite(EMFILE);
        return;
    }
    const uint64_t from = aChunk.StoredOffset();
    auto error = std::make_shared<int>(0);
    auto written = std::make_shared<Written>();
    auto work = [fd = _jobDescriptor, data = aChunk.sharedData(), error, written, chain = _writeChain,
                 from, aEnd, base = aChunk.Offset(), slice = writeSlice] {
        // The one write thread runs the writes in order: between two of
        // them only somebody else changes the file's stamp.
        File::Stamp before;
        const bool stamped = File::stampOf(*fd, before);
        written->changedBefore = chain->known && (!stamped || before != chain->last);
        *error = writeSlices(*fd, data.get(), from, aEnd, base, slice);
        chain->known = File::stampOf(*fd, chain->last);
        written->stamp = chain->last;
        written->stamped = chain->known;
    };
    aChunk.writeQueued();
    aChunk.setStored(aEnd);
    // Counted before the write goes: an inline write's done must not find
    // the chunk settled and take it in (or merge it away) before its hash.
    const bool hashing = _arrived != nullptr;
    if (hashing)
        aChunk.hashQueued();
    VirtualFileChunk* chunk = &aChunk;
    postJob(_jobs->writes(), std::move(work),
            [chunk, error, written, generation = _generation](VirtualFile& aFile) {
                aFile.noteWritten(*written, generation);
                aFile.storeCameBack(chunk, *error, generation);
            },
            aEnd - from);
    if (hashing)
        queueHash(aChunk, from, aEnd);
}

// The hash reads the same bytes the write does, from the same buffer, which
// nothing changes while either is out: a chunk is filled only past them,
// and is emptied (Reset) or freed only once both came back. The chunk
// counts the hash as queued already (queueStore).
void VirtualFile::queueHash(VirtualFileChunk& aChunk, uint64_t aFrom, uint64_t aEnd) {
    auto part = std::make_shared<std::unique_ptr<TigerTreeAccumulator>>();
    auto work = [part, data = aChunk.sharedData(), aFrom, aEnd, base = aChunk.Offset(),
                 size = _size] {
        try {
            auto hashed = std::make_unique<TigerTreeAccumulator>(size);
            hashed->add(base + aFrom, data.get() + aFrom, aEnd - aFrom);
            *part = std::move(hashed);
        } catch (const std::bad_alloc&) {
            // No part: the tree is given up when the chunk is taken in.
        }
    };
    VirtualFileChunk* chunk = &aChunk;
    postJob(_jobs->hashes(), std::move(work),
            [chunk, part](VirtualFile& aFile) { aFile.hashCameBack(chunk, std::move(*part)); },
            aEnd - aFrom);
}

void VirtualFile::hashCameBack(VirtualFileChunk* aChunk,
                               std::unique_ptr<TigerTreeAccumulator> aPart) {
    // Like a write, a hash in flight keeps its chunk from being merged or dropped.
    assert(holds(aChunk));
    aChunk->hashCameBack(std::move(aPart));
    settleStores();
}

void VirtualFile::takeInHashed(VirtualFileChunk& aChunk) {
    std::unique_ptr<TigerTreeAccumulator> part = aChunk.takeHashed();
    if (!_arrived)
        return;
    // Every byte of the chunk went through a write, so through a hash,
    // unless the tree was given up meanwhile.
    if (!part || part->coveredBytes() != aChunk.Size()) {
        giveUpTree();
        return;
    }
    _arrived->merge(*part);
    if (_arrived->spoiled())
        giveUpTree();
}

// The data file opened (again): the tree holds bytes written to the file
// first opened, and vouches for no other, nor for one that cannot be told
// from it (aOwn: provably the one opened before).
void VirtualFile::checkOpenedFile(const File::Stamp* aStamp, bool aOwn) {
    if (!aStamp) {
        giveUpTree();
        return;
    }
    if (_openedStampKnown && !aOwn)
        giveUpTree();
    _openedStampKnown = true;
}

// The tree covers the file's size: bytes past it (the finish cuts them)
// were never hashed.
TTHValue VirtualFile::ArrivedRoot() const {
    if (!_finished || !_arrived || _finishedStamp.size != _size)
        return TTHValue();
    return _arrived->root();
}

void VirtualFile::noteWritten(const Written& aWritten, uint64_t aGeneration) {
    if (aGeneration != _generation)
        return;
    // Written over between two writes: the tree no longer vouches for it.
    if (aWritten.changedBefore) {
        _changedBehind = true;
        giveUpTree();
    }
    _writtenStamp = aWritten.stamp;
    _writtenStampKnown = aWritten.stamped;
}

// A job on the write thread, after the writes queued before it: the stamp
// it reads is compared with the one the last of them left.
void VirtualFile::checkBeforeWriting() {
    if (isMemoryOnly() || _readOnly || _opening || _error || _finishQueued || _finished ||
        !jobDescriptor())
        return;
    auto check = std::make_shared<WritingCheck>();
    check->claims = VirtualFileSerializer::FlushedChunks(*this);
    auto work = [fd = _jobDescriptor, path = _path.nativePath(), check, chain = _writeChain,
                 size = _size] {
        File::Stamp now;
        check->asWritten = File::stampOf(*fd, now) && chain->known && now == chain->last;
        // A path that cannot be looked at just now says nothing: only one
        // that names no file or another one opens it again (Reopen).
        check->lost = checkNamed(*fd, path, File::Stamp()).lost;
        if (check->lost)
            return;
        // Before the next write. A cut that fails is tried again at the finish.
        cutToSize(*fd, size);
        for (const auto& claim : check->claims) {
            const File::Ranges data = File::dataWithin(*fd, claim.first, claim.first + claim.second);
            check->data.insert(check->data.end(), data.begin(), data.end());
        }
    };
    CallScope call(*this);
    postJob(_jobs->writes(), std::move(work), [check, generation = _generation](VirtualFile& aFile) {
        aFile.checkedBeforeWriting(*check, generation);
    });
}

void VirtualFile::checkedBeforeWriting(const WritingCheck& aCheck, uint64_t aGeneration) {
    if (aGeneration != _generation || _error || _opening)
        return;
    if (aCheck.lost) {
        // Whatever is at the path now is opened as the engine's own, or made
        // anew, or the download is held while its folder is away.
        Reopen();
        return;
    }
    const bool unchanged = aCheck.asWritten && aCheck.data == aCheck.claims;
    if (unchanged)
        return;
    // Another program wrote, cut or punched the file: the tree no longer
    // vouches for it (the finished file is read whole), and bytes past its
    // end or in its holes are fetched again.
    _changedBehind = true;
    giveUpTree();
    forgetMissing(aCheck.claims, aCheck.data);
}

// A write that lands beside a hole (after a cut, say) fills its file
// system block with zeros before it: data, not a hole, but not what was
// listed. So the bytes of a block's worth (any block or page size up to
// LOST_EDGE) on each side of a hole go too.
void VirtualFile::forgetMissing(const File::Ranges& aClaims, const File::Ranges& aData) {
    const uint64_t LOST_EDGE = 64 * 1024;
    bool forgot = false;
    auto data = aData.begin();
    for (const auto& claim : aClaims) {
        uint64_t position = claim.first;
        const uint64_t end = claim.first + claim.second;
        auto forget = [&](uint64_t aFrom, uint64_t aTo) {
            forgetRange(aFrom - std::min(aFrom - claim.first, LOST_EDGE), std::min(end, aTo + LOST_EDGE));
            forgot = true;
        };
        for (; data != aData.end() && data->first < end; ++data) {
            if (data->first > position)
                forget(position, data->first);
            position = std::max(position, data->first + data->second);
        }
        if (position < end)
            forget(position, end);
    }
    if (!forgot)
        return;
    // The state file must stop listing them too.
    _stateDirty = true;
    ++_flushCount;
    noteChange();
    saveStateIfDue();
}

void VirtualFile::forgetRange(uint64_t aFrom, uint64_t aTo) {
    auto it = _chunks.upper_bound(aFrom);
    if (it != _chunks.begin())
        --it;
    VirtualFileSerializer::ChunkList kept;
    while (it != _chunks.end() && it->first < aTo) {
        const VirtualFileChunk& chunk = *it->second;
        if (!chunk.Flushed() || chunk.End() <= aFrom) {
            ++it;
            continue;
        }
        if (chunk.Offset() < aFrom)
            kept.emplace_back(chunk.Offset(), aFrom - chunk.Offset());
        if (chunk.End() > aTo)
            kept.emplace_back(aTo, chunk.End() - aTo);
        _writedSize -= chunk.Size();
        _flushedSize -= chunk.Size();
        it = _chunks.erase(it);
    }
    for (const auto& part : kept)
        addLoadedChunk(part.first, part.second);
}

void VirtualFile::storeCameBack(VirtualFileChunk* aChunk, int aError, uint64_t aGeneration) {
    // A chunk with a write in flight is never merged or dropped.
    assert(holds(aChunk));
    // A write into a data file given up since (Reopen) says nothing of the
    // one open now; the chunk is written into that one again.
    aChunk->writeCameBack(aGeneration == _generation ? aError : 0);
    settleStores();
}

void VirtualFile::storeWaiting() {
    if (!_file || _readOnly)
        return;
    // Listed first: an inline write is taken in at once, and merging it
    // changes the map. A chunk that waits is never merged away before its
    // own write is back.
    std::vector<VirtualFileChunk*> waiting;
    for (auto& entry : _chunks) {
        VirtualFileChunk& chunk = *entry.second;
        if (chunk.Completed() && !chunk.Flushed() && !chunk.Acquired())
            waiting.push_back(&chunk);
    }
    for (VirtualFileChunk* chunk : waiting)
        queueStore(*chunk, chunk->Size());
    settleStores();
}

void VirtualFile::settleStores() {
    // Taking a chunk in may merge it away, so each one taken in restarts the walk.
    for (bool again = true; again;) {
        again = false;
        for (auto& entry : _chunks) {
            VirtualFileChunk& chunk = *entry.second;
            if (chunk.Flushed() || chunk.Acquired() || !chunk.writesSettled())
                continue;
            if (chunk.writeError() != 0) {
                takeBackFailed(chunk);
            } else if (chunk.Completed() && chunk.StoredOffset() == chunk.Size()) {
                takeInStored(chunk);
                again = true;
                break;
            }
        }
    }
}

void VirtualFile::takeInStored(VirtualFileChunk& aChunk) {
    const uint64_t size = aChunk.Size();
    takeInHashed(aChunk);
    _flushedSize += size;
    _writedSize += size;
    aChunk.Flush();
    _stateDirty = true;
    ++_flushCount;
    noteChange();
    MergeFlushedChunk(aChunk);
    saveStateIfDue();
    finishIfComplete();
}

void VirtualFile::takeBackFailed(VirtualFileChunk& aChunk) {
    setError(Util::translateError(aChunk.writeError()));
    // A complete chunk that is not acquired was taken in by WriteChunk; an
    // incomplete one is among the released chunks already. Either way what
    // reached the disk of it is listed nowhere and is fetched again.
    const bool takenIn = aChunk.Completed();
    aChunk.Reset();
    if (takenIn)
        _releasedChunks.push_back(&aChunk);
}

const std::shared_ptr<const int>& VirtualFile::jobDescriptor() {
    if (!_jobDescriptor && _file && _file->isOpen())
        _jobDescriptor = DiskJobThread::shareDescriptor(_file->descriptor());
    return _jobDescriptor;
}

void VirtualFile::postJob(DiskExecutor& aExecutor, std::function<void()> aWork,
                          std::function<void(VirtualFile&)> aDone, uint64_t aBytes) {
    ++_jobsInFlight;
    std::weak_ptr<VirtualFile*> self = _self;
    auto done = [self, onFile = std::move(aDone)] {
        std::shared_ptr<VirtualFile*> alive = self.lock();
        if (!alive)
            return;
        VirtualFile& file = **alive;
        --file._jobsInFlight;
        onFile(file);
        // Last: the listeners may delete the file.
        file.afterJob();
    };
    aExecutor.post(std::move(aWork), std::move(done), aBytes);
}

void VirtualFile::afterJob() {
    // Inside one of this file's own calls the caller sees the outcome when
    // the call returns.
    if (_calls > 0)
        return;
    if (_closing) {
        if (close() && _idleListener) {
            // The listener deletes this file: it must not run from a member.
            const std::function<void(VirtualFile&)> idle = _idleListener;
            idle(*this);
        }
        return;
    }
    if (_changed && _jobs) {
        _changed = false;
        _jobs->tell(_tth);
    }
}

void VirtualFile::finishIfComplete() {
    if (!Completed() || _readOnly || _error || !_file || _finishQueued || _finished)
        return;
    startFinish();
}

// The last sync of a finished file, then its state file lists the whole
// file: until the file has its final name and the download's end is
// recorded, a crash or a failed rename must find every byte listed, so that
// nothing is fetched again. The state file goes once the download has let
// go of it (removeState).
void VirtualFile::startFinish() {
    const std::string info = VirtualFileSerializer::InfoFile(_tth);
    if (!jobDescriptor()) {
        setError(Util::translateError(EMFILE));
        return;
    }
    _finishQueued = true;
    const uint64_t ticket = _tickets->issue();
    std::string text = VirtualFileSerializer::StateText(
        _tth, _size, VirtualFileSerializer::ChunkList{{0, _size}}, _own);
    auto error = std::make_shared<std::string>();
    auto stamp = std::make_shared<File::Stamp>();
    auto found = std::make_shared<FinishFound>();
    auto work = [fd = _jobDescriptor, path = _path.nativePath(), recorded = _own, size = _size, tth = _tth,
                 mayRefetch = !_holesRefetched && (_arrived || _changedBehind), tickets = _tickets, ticket, info, text = std::move(text),
                 error, stamp, found] {
        // Cut before the sync, so that it covers the size too, and before
        // the stamp: a file somebody lengthened is not as the last write left it.
        if (const int cut = cutToSize(*fd, size))
            *error = Util::translateError(cut);
        if (error->empty())
            *error = syncData(*fd);
        if (error->empty() && !File::stampOf(*fd, *stamp))
            *error = Util::translateError(errno);
        if (error->empty()) {
            const Named named = checkNamed(*fd, path, recorded);
            *error = named.error;
            found->lost = named.lost;
            if (named.replaced)
                tickets->runIfNewest(ticket, [&] { VirtualFileSerializer::DeleteInfo(tth); });
        }
        if (!error->empty())
            return;
        // One seek each way when nothing is missing: bytes lost to a cut
        // or a punched hole leave a hole the tree knows nothing of.
        found->data = File::dataWithin(*fd, 0, size);
        found->whole = found->data == File::Ranges{{0, size}};
        // The state file keeps its listing; the holes are fetched again.
        found->refetch = !found->whole && mayRefetch;
        if (found->refetch)
            return;
        tickets->runIfNewest(ticket, [&] {
            const std::string failed = VirtualFileSerializer::WriteState(info, text);
            if (!failed.empty())
                *error = "Cannot write the download's state file: " + failed;
        });
    };
    postJob(_jobs->syncs(), std::move(work),
            [error, stamp, found, generation = _generation](VirtualFile& aFile) {
                aFile.finishCameBack(*error, *stamp, *found, generation);
            });
}

void VirtualFile::finishCameBack(const std::string& aError, const File::Stamp& aStamp,
                                 const FinishFound& aFound, uint64_t aGeneration) {
    if (aGeneration != _generation)
        return;
    _finishQueued = false;
    noteChange();
    if (aFound.lost) {
        giveUpTree();
        setError(aError);
        return;
    }
    if (!aError.empty()) {
        // The state file stays; Reopen tries the last sync again. Pages a
        // failed sync could not write may be lost: the tree no longer
        // vouches for the data file.
        giveUpTree();
        setError("Cannot sync the finished file: " + aError);
        return;
    }
    if (aFound.refetch) {
        // Bytes that were written are gone (the file cut or punched): they
        // are fetched again, and the finished file is then read whole.
        _holesRefetched = true;
        giveUpTree();
        forgetMissing(VirtualFileSerializer::ChunkList{{0, _size}}, aFound.data);
        // Nothing forgotten after all: finished again, the check decides.
        finishIfComplete();
        return;
    }
    // The tree vouches only for the file the engine's last write left.
    if (!aFound.whole || !_writtenStampKnown || aStamp != _writtenStamp)
        giveUpTree();
    _finishedStamp = aStamp;
    _stateDirty = false;
    _finished = true;
}

void VirtualFile::removeState() {
    if (!_jobs)
        return;
    const uint64_t ticket = _tickets->issue();
    auto work = [tickets = _tickets, ticket, tth = _tth] {
        tickets->runIfNewest(ticket, [&] { VirtualFileSerializer::DeleteInfo(tth); });
    };
    CallScope call(*this);
    postJob(_jobs->syncs(), std::move(work), [](VirtualFile&) {});
    _stateDirty = false;
}

void VirtualFile::saveStateIfDue() {
    // A save in flight is followed by the next one a later chunk makes due;
    // a closing file saves once, when its last write is back.
    if (!_stateDirty || Completed() || _syncInFlight || _closing)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (_stateSaved && now - _lastStateSave < stateSaveInterval)
        return;
    _stateSaved = true;
    _lastStateSave = now;
    startStateSave();
}

// The sync of the data file, then the state file's rewrite: it lists only
// chunks taken in before the sync was queued, whose bytes the sync covers.
void VirtualFile::startStateSave(uint64_t aTicket) {
    const std::string info = VirtualFileSerializer::InfoFile(_tth);
    if (info.empty() || !jobDescriptor())
        return;
    std::string text = VirtualFileSerializer::StateText(
        _tth, _size, VirtualFileSerializer::FlushedChunks(*this), _own);
    const uint64_t ticket = aTicket != 0 ? aTicket : _tickets->issue();
    auto error = std::make_shared<std::string>();
    auto work = [fd = _jobDescriptor, path = _path.nativePath(), recorded = _own, tth = _tth,
                 tickets = _tickets, ticket, info, text = std::move(text), error] {
        *error = syncData(*fd);
        // Writes into a ".part" deleted or replaced meanwhile reach nobody;
        // one whose path names nothing may come back (its folder or disk
        // away for a moment), and keeps its listing.
        if (error->empty()) {
            const Named named = checkNamed(*fd, path, recorded);
            *error = named.error;
            if (named.replaced)
                tickets->runIfNewest(ticket, [&] { VirtualFileSerializer::DeleteInfo(tth); });
        }
        if (!error->empty())
            return;
        tickets->runIfNewest(ticket, [&] {
            const std::string failed = VirtualFileSerializer::WriteState(info, text);
            if (!failed.empty())
                *error = "Cannot write the download's state file: " + failed;
        });
    };
    _syncInFlight = true;
    const uint64_t flushes = _flushCount;
    postJob(_jobs->syncs(), std::move(work),
            [error, flushes, generation = _generation](VirtualFile& aFile) {
                aFile.stateSaveCameBack(*error, flushes, generation);
            });
}

void VirtualFile::stateSaveCameBack(const std::string& aError, uint64_t aFlushesBefore,
                                    uint64_t aGeneration) {
    _syncInFlight = false;
    if (aGeneration != _generation)
        return;
    // The interval runs from the state file's rewrite, not from the sync.
    _lastStateSave = std::chrono::steady_clock::now();
    if (!aError.empty()) {
        // The old listing stays in force: it lags, never claims too much.
        // The sync may have lost pages the tree holds.
        giveUpTree();
        setError(aError);
        return;
    }
    if (_flushCount == aFlushesBefore)
        _stateDirty = false;
    else
        saveStateIfDue();
}

void VirtualFile::saveDueState() {
    if (isMemoryOnly() || _readOnly || !_file)
        return;
    CallScope call(*this);
    saveStateIfDue();
}

void VirtualFile::Flush() {
    if (isMemoryOnly() || _readOnly || !_file || _finishQueued || _finished)
        return;
    CallScope call(*this);
    if (_stateDirty && !Completed())
        startStateSave();
}

bool VirtualFile::close() {
    if (isMemoryOnly())
        return true;
    if (!_closing && _tickets)
        _closeTicket = _tickets->issue();
    _closing = true;
    if (_jobsInFlight > 0)
        return false;
    // Every write has come back: what was taken in is listed after a sync.
    if (!_closeSaveQueued) {
        _closeSaveQueued = true;
        CallScope call(*this);
        if (_file && !_readOnly && !_finishQueued && _stateDirty && !Completed())
            startStateSave(_closeTicket);
    }
    return _jobsInFlight == 0;
}

bool VirtualFile::isMergeable(const VirtualFileChunk& aChunk) const {
    return !aChunk.Acquired() && aChunk.Completed() && aChunk.Flushed();
}

void VirtualFile::MergeFlushedChunk(VirtualFileChunk& aChunk) {
    auto it = _chunks.find(aChunk.Offset());
    assert(it != _chunks.end() && it->second.get() == &aChunk && isMergeable(aChunk));
    auto first = it;
    auto last = it;
    if (it != _chunks.begin()) {
        auto before = std::prev(it);
        if (isMergeable(*before->second) && before->second->End() == aChunk.Offset())
            first = before;
    }
    auto after = std::next(it);
    if (after != _chunks.end() && isMergeable(*after->second) &&
        after->second->Offset() == aChunk.End())
        last = after;
    if (first == last)
        return;

    auto stop = std::next(last);
    VirtualFileChunk::List joined;
    for (auto i = first; i != stop; ++i)
        joined.push_back(std::move(i->second));
    _chunks.erase(first, stop);
    auto merged = std::make_unique<VirtualFileChunk>(std::move(joined));
    const uint64_t offset = merged->Offset();
    _chunks.emplace(offset, std::move(merged));
}

const VirtualFileChunk* VirtualFile::completedChunkAt(uint64_t aOffset) const {
    if (aOffset >= _size)
        return nullptr;
    auto it = _chunks.upper_bound(aOffset);
    if (it == _chunks.begin())
        return nullptr;
    const VirtualFileChunk* chunk = std::prev(it)->second.get();
    return chunk->Completed() && aOffset < chunk->End() ? chunk : nullptr;
}

int64_t VirtualFile::Read(uint64_t aOffset, void* aDestination, uint64_t aLength) {
    const VirtualFileChunk* found = aLength == 0 ? nullptr : completedChunkAt(aOffset);
    if (!found)
        return 0;
    const VirtualFileChunk& chunk = *found;
    const uint64_t count = std::min(aLength, chunk.End() - aOffset);
    if (chunk.Flushed())
        return ReadFromFile(aOffset, aDestination, count);
    return static_cast<int64_t>(chunk.ReadData(aDestination, aOffset - chunk.Offset(), count));
}

uint64_t VirtualFile::ReadableAt(uint64_t aOffset, bool& aInDataFile) const {
    aInDataFile = false;
    const VirtualFileChunk* found = completedChunkAt(aOffset);
    if (!found)
        return 0;
    const VirtualFileChunk& chunk = *found;
    // Only a flushed chunk is in the data file; anything else there (a hole,
    // or bytes of a chunk not yet written) must never be sent from it.
    aInDataFile = chunk.Flushed() && _file && _file->isOpen();
    return chunk.End() - aOffset;
}

int VirtualFile::dataFileDescriptor() const {
    return _file ? _file->descriptor() : -1;
}

int64_t VirtualFile::ReadFromFile(uint64_t aOffset, void* aDestination, uint64_t aLength) {
    // A flushed chunk without a data file (after a failed rename) will never
    // become readable again by waiting: that is an error, not "not yet".
    if (!_file) {
        if (!_error)
            setError("Data file is not open");
        return -1;
    }
    try {
        _file->setPos(static_cast<int64_t>(aOffset));
        uint64_t done = 0;
        while (done < aLength) {
            size_t length = static_cast<size_t>(aLength - done);
            _file->read(static_cast<uint8_t*>(aDestination) + done, length);
            if (length == 0)
                break;
            done += length;
        }
        if (done == 0) {
            // The file was cut short behind our back.
            setError("Read error");
            return -1;
        }
        return static_cast<int64_t>(done);
    } catch (const FileException& e) {
        setError(e.what());
        return -1;
    }
}

// The chunk that covers the offset counts whether or not another follows
// it: with one source every written chunk merges into one at offset 0, and
// the chunk size the scheduler picks grows with this count.
uint64_t VirtualFile::BufferedSize(uint64_t aOffset) const {
    auto it = _chunks.upper_bound(aOffset);
    if (it == _chunks.begin())
        return 0;
    --it;
    uint64_t total = 0;
    for (; it != _chunks.end(); ++it) {
        const VirtualFileChunk& chunk = *it->second;
        if (chunk.Offset() > aOffset || aOffset >= chunk.End())
            break;
        total += chunk.End() - aOffset;
        aOffset = chunk.End();
    }
    return total;
}

void VirtualFile::moveFinished(Move aMove) {
    assert(_finished && !_moving && !_moved);
    if (!_finished || _moving || _moved || _error || !jobDescriptor())
        return;
    _moving = true;
    struct Moved {
        std::string path;
        std::string error;
        File::Stamp stamp;
        bool unchanged = false;
    };
    auto moved = std::make_shared<Moved>();
    auto work = [fd = _jobDescriptor, from = _path.nativePath(), move = std::move(aMove), moved,
                 checked = _finishedStamp, own = _own] {
        // The finish checked the file with this stamp; a write by anybody
        // since (another job, another program) is not in the tree.
        File::Stamp before;
        moved->unchanged = File::stampOf(*fd, before) && before == checked;
        moved->path = move(from, moved->error);
        // After the rename, which changes the inode's change time only: a
        // write between the look above and the rename moves the rest. The
        // record of the file placed, kept in "unverified.xml".
        if (!moved->path.empty() && !File::stampOf(*fd, moved->stamp))
            moved->stamp = File::Stamp();
        // Held open since its opening read it, the file is on that file
        // system still: its identity is not read again on the way to the
        // share.
        if (moved->stamp.device == own.device && own.volumeRead) {
            moved->stamp.volumeRead = true;
            moved->stamp.volume = own.volume;
            moved->stamp.inodesLast = own.inodesLast;
        } else if (!moved->path.empty() && !FileRecord::ofOpen(*fd, moved->stamp)) {
            moved->stamp = File::Stamp();
        }
        moved->unchanged = moved->unchanged && FileRecord::tell(checked, moved->stamp,
                                                                FileRecord::RENAMED,
                                                                true) == FileRecord::OWN;
    };
    CallScope call(*this);
    postJob(_jobs->syncs(), std::move(work), [moved](VirtualFile& aFile) {
        aFile.moveCameBack(moved->path, moved->error, moved->stamp, moved->unchanged);
    });
}

void VirtualFile::moveCameBack(const std::string& aPath, const std::string& aError,
                               const File::Stamp& aStamp, bool aUnchanged) {
    _moving = false;
    noteChange();
    if (aPath.empty()) {
        setError(aError);
        return;
    }
    // The tree vouches only for the bytes the finish checked: a file
    // written since is read whole.
    if (!aUnchanged)
        giveUpTree();
    _path = Path(aPath, Path::TYPE_FILE);
    _finishedStamp = aStamp;
    _moved = true;
    _atFinalName = true;
    _folderSyncError = aError;
    // Its folder's disk failed under the sync: the data file is let go of,
    // so that the disk can be unmounted. What is left of the end (the
    // folder's sync again, the lists, the check) goes by path and stamp.
    if (!aError.empty() && _jobs && !_readOnly)
        releaseDataFile();
    // Its download was deleted meanwhile: the removal of its ".part",
    // queued after the move, found nothing. Only the file placed goes:
    // another program may have saved its own at the name since.
    if (_discarded)
        _jobs->syncs().post([aPath, aStamp] { File::deletePlaced(aPath, aStamp); }, nullptr);
}

void VirtualFile::syncFolderAgain() {
    if (!_moved || _syncingFolder || _folderSyncError.empty())
        return;
    _syncingFolder = true;
    _folderSyncError.clear();
    auto failed = std::make_shared<std::string>();
    auto work = [failed, path = _path.nativePath()] {
        if (const int error = SafeFileWriter::syncFolderOf(path))
            *failed = OwnDataFile::folderOf(path) + ": " + Util::translateError(error);
    };
    CallScope call(*this);
    postJob(_jobs->syncs(), std::move(work), [failed](VirtualFile& aFile) {
        aFile._syncingFolder = false;
        aFile._folderSyncError = *failed;
        aFile.noteChange();
    });
}

void VirtualFile::Reopen() {
    if (isMemoryOnly() || _readOnly || _opening)
        return;
    // Chunks taken in are listed, or about to be: their bytes are in the
    // data file wherever its folder is, so that a folder or disk that is
    // away holds the download rather than being made again empty.
    const bool listed = _flushedSize > 0;
    ++_generation;
    forgetWrites();
    giveUpTree();
    releaseDataFile();
    _error = false;
    _errorText.clear();
    CallScope call(*this);
    startOpen(listed, _atFinalName);
}

void VirtualFile::forgetWrites() {
    for (auto it = _chunks.begin(); it != _chunks.end();) {
        // Not taken in yet: its buffer still holds every byte it has, and
        // the file opened next may be a new one, so all of them go again.
        if (!it->second->Flushed()) {
            it->second->writeAgain();
            ++it;
            continue;
        }
        _writedSize -= it->second->Size();
        _flushedSize -= it->second->Size();
        it = _chunks.erase(it);
    }
    _stateDirty = false;
    _finishQueued = false;
    _finished = false;
    _moving = false;
    _moved = false;
    _folderSyncError.clear();
}

void VirtualFile::releaseDataFile() {
    std::shared_ptr<File> file(std::move(_file));
    std::shared_ptr<const int> descriptor(std::move(_jobDescriptor));
    if (!file && !descriptor)
        return;
    if (!_jobs) {
        file.reset();
        return;
    }
    // Dropped on the job thread when the job's work is done.
    _jobs->syncs().post([file, descriptor]() mutable {
        file.reset();
        descriptor.reset();
    }, nullptr);
}

uint64_t VirtualFile::MemorySize() const {
    uint64_t bytes = 0;
    for (const auto& entry : _chunks)
        if (!entry.second->Flushed())
            bytes += entry.second->Size();
    return bytes;
}

void VirtualFile::clearMem(const Windows& aWindows) {
    assert(isMemoryOnly());
    for (auto it = _chunks.begin(); it != _chunks.end();) {
        const VirtualFileChunk& chunk = *it->second;
        // Chunks still filling, released or full but not yet written belong
        // to a connection or will be handed out again.
        if (!chunk.Completed() || chunk.Acquired() || overlapsAny(chunk, aWindows)) {
            ++it;
            continue;
        }
        // Dropped bytes are missing again: the file is not complete until
        // they are fetched anew, so a reader that comes back gets them.
        _writedSize -= chunk.Size();
        it = _chunks.erase(it);
    }
}

bool VirtualFile::overlapsAny(const VirtualFileChunk& aChunk, const Windows& aWindows) {
    for (const auto& window : aWindows) {
        const uint64_t start = window.first;
        // Saturates: a window may reach past the end of any file.
        const uint64_t end =
            window.second > UINT64_MAX - start ? UINT64_MAX : start + window.second;
        if (aChunk.Offset() < end && aChunk.End() > start)
            return true;
    }
    return false;
}

bool VirtualFile::addLoadedChunk(uint64_t aOffset, uint64_t aSize) {
    if (aSize == 0 || aOffset > _size || aSize > _size - aOffset)
        return false;
    auto next = _chunks.lower_bound(aOffset);
    if (next != _chunks.end() && next->second->Offset() < aOffset + aSize)
        return false;
    if (next != _chunks.begin() && std::prev(next)->second->End() > aOffset)
        return false;
    _chunks.emplace(aOffset, std::make_unique<VirtualFileChunk>(*this, aSize, aOffset, true));
    _writedSize += aSize;
    _flushedSize += aSize;
    return true;
}

// A download in error lets its data file go, so that a disk that failed
// can be unmounted and repaired meanwhile; Reopen opens it again by its
// path. A complete file (shared, played) keeps it: it only ever reads.
void VirtualFile::setError(const std::string& aText) {
    _error = true;
    _errorText = aText;
    noteChange();
    if (_jobs && !_readOnly)
        releaseDataFile();
}
