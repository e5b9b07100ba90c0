#include "virtualfile/VirtualFile.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <iterator>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include "File.h"
#include "Util.h"
#include "virtualfile/DataSyncThread.h"
#include "virtualfile/DiskJobThread.h"
#include "virtualfile/JobHook.h"
#include "virtualfile/StateFileTickets.h"

std::chrono::milliseconds VirtualFile::stateSaveInterval{1000};
uint64_t VirtualFile::writeSlice = 256 * 1024;
DataSyncThread* VirtualFile::dataSyncThread = nullptr;
DiskJobThread* VirtualFile::dataWriteThread = nullptr;
VirtualFile::StoredListener VirtualFile::storedListener;

namespace {

JobHook beforeWrite;

// Write thread: the bytes [aFrom, aEnd) of a chunk's buffer to the data
// file at aBase + aFrom, aSlice bytes per call, each slice put on its way to
// the disk at once. errno of the first failure, 0 when all were written.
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

// Loop thread: the tickets of files whose state actions may still be queued
// on the sync thread, by TTH, so that a file opened again under that TTH
// waits for them before it reads the state file.
std::map<TTHValue, std::weak_ptr<StateFileTickets>>& ticketsInUse() {
    static std::map<TTHValue, std::weak_ptr<StateFileTickets>> inUse;
    return inUse;
}

std::shared_ptr<StateFileTickets> newTickets(const TTHValue& aTTH, DataSyncThread* aSyncThread) {
    auto& inUse = ticketsInUse();
    for (auto it = inUse.begin(); it != inUse.end();)
        it = it->second.expired() ? inUse.erase(it) : std::next(it);
    if (aSyncThread && inUse.count(aTTH))
        aSyncThread->waitIdle();
    auto tickets = std::make_shared<StateFileTickets>();
    inUse[aTTH] = tickets;
    return tickets;
}

} // namespace

VirtualFile::VirtualFile(const TTHValue& aTTH, uint64_t aSize)
    : _tth(aTTH), _size(aSize), _path(Path::TYPE_FILE), _error(false), _writedSize(0),
      _flushedSize(0), _readOnly(false), _stateDirty(false), _stateSaved(false), _flushCount(0),
      _syncInFlight(false), _finishQueued(false), _tickets(std::make_shared<StateFileTickets>()),
      _self(std::make_shared<VirtualFile*>(this)) {
    assert(aSize > 0);
}

VirtualFile::VirtualFile(const TTHValue& aTTH, uint64_t aSize, const Path& aPath, bool aComplete)
    : _tth(aTTH), _size(aSize), _path(aPath), _error(false), _writedSize(0), _flushedSize(0),
      _readOnly(aComplete), _stateDirty(false), _stateSaved(false), _flushCount(0),
      _syncInFlight(false), _finishQueued(false), _tickets(std::make_shared<StateFileTickets>()),
      _self(std::make_shared<VirtualFile*>(this)) {
    assert(aSize > 0);
    assert(!aPath.empty() && aPath.type() == Path::TYPE_FILE);
    if (aComplete) {
        // A shared or finished file: reading must never create or change it.
        openDataFile(false);
        _chunks.emplace(0, std::make_unique<VirtualFileChunk>(*this, _size, 0, true));
        _writedSize = _flushedSize = _size;
        return;
    }
    // The state file is named after the TTH; refuse before touching the disk.
    if (!VirtualFileSerializer::isSafeName(_tth))
        throw FileException("Invalid TTH: " + _tth.toBase32());
    _tickets = newTickets(_tth, dataSyncThread);
    File::ensureDirectory(_path.nativePath());
    openDataFile(true);
    _file->setSparse();
    VirtualFileSerializer::LoadState(*this);
}

VirtualFile::~VirtualFile() {
    Flush();
    _tickets->retire();
    _releasedChunks.clear();
    _chunks.clear();
    _file.reset();
}

bool VirtualFile::isPlainFileName(const std::string& aName) {
    return !aName.empty() && aName != "." && aName != ".." &&
           aName.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

void VirtualFile::openDataFile(bool aMayCreate) {
    const File::access_t access = _readOnly ? File::READ : File::RW;
    const int mode = (aMayCreate && !_readOnly) ? (File::OPEN | File::CREATE) : File::OPEN;
    _file = std::make_unique<File>(_path.nativePath(), access, mode);
}

VirtualFileChunk* VirtualFile::AcquireChunk(uint64_t aSize, uint64_t aOffset) {
    assert(aSize > 0 && aOffset <= _size);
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
    const uint64_t size = aChunk->Size();
    if (isMemoryOnly()) {
        _writedSize += size;
        return;
    }
    if (queueRest(*aChunk)) {
        settleStores(false);
        return;
    }
    if (!Flush(*aChunk)) {
        returnToReleased(*aChunk);
        return;
    }
    _writedSize += size;
    finishIfComplete();
}

void VirtualFile::returnToReleased(VirtualFileChunk& aChunk) {
    // Whatever part of it reached the disk is not listed anywhere, so fetching
    // it again is the only way to be sure of those bytes.
    aChunk.Reset();
    _releasedChunks.push_back(&aChunk);
}

void VirtualFile::finishIfComplete() {
    if (!Completed() || _readOnly || _error || !_file || _finishQueued)
        return;
    if (startBackgroundFinish())
        return;
    Flush();
    // A file in error keeps its state file: it is all that says what is on disk.
    if (_error)
        return;
    removeState();
}

void VirtualFile::RemoveState(const TTHValue& aTTH, VirtualFile* aOpen) {
    if (aOpen) {
        aOpen->removeState();
        return;
    }
    std::shared_ptr<StateFileTickets> tickets = ticketsInUse()[aTTH].lock();
    if (!tickets) {
        tickets = std::make_shared<StateFileTickets>();
        ticketsInUse()[aTTH] = tickets;
    }
    removeWithTickets(tickets, aTTH);
}

void VirtualFile::removeState() {
    removeWithTickets(_tickets, _tth);
    _stateDirty = false;
}

// On the sync thread when it runs: an unlink can wait for the disk too.
void VirtualFile::removeWithTickets(const std::shared_ptr<StateFileTickets>& aTickets,
                                    const TTHValue& aTTH) {
    const uint64_t ticket = aTickets->issue();
    auto remove = [tickets = aTickets, ticket, aTTH] {
        tickets->runIfNewest(ticket, StateFileTickets::REMOVE,
                             [&aTTH] { VirtualFileSerializer::DeleteInfo(aTTH); });
        return std::string();
    };
    if (!dataSyncThread || !dataSyncThread->run(remove, nullptr))
        remove();
}

bool VirtualFile::startBackgroundFinish() {
    if (!dataSyncThread || !jobDescriptor())
        return false;
    const uint64_t ticket = _tickets->issue();
    std::shared_ptr<StateFileTickets> tickets = _tickets;
    const TTHValue tth = _tth;
    auto removeState = [tickets, ticket, tth] {
        tickets->runIfNewest(ticket, StateFileTickets::REMOVE,
                             [&tth] { VirtualFileSerializer::DeleteInfo(tth); });
        return std::string();
    };
    std::weak_ptr<VirtualFile*> self = _self;
    auto done = [self](const std::string& aError) {
        if (auto file = self.lock())
            (*file)->finishBackgroundFinish(aError);
    };
    _finishQueued = dataSyncThread->sync(_jobDescriptor, std::move(removeState), std::move(done));
    return _finishQueued;
}

void VirtualFile::finishBackgroundFinish(const std::string& aSyncError) {
    if (!aSyncError.empty()) {
        // The state file stays; a reopen tries the last sync again.
        _finishQueued = false;
        setError(aSyncError);
        return;
    }
    _stateDirty = false;
}

bool VirtualFile::Flush(VirtualFileChunk& aChunk) {
    if (!_file || _readOnly) {
        if (!_error)
            setError("Data file is not open");
        return false;
    }
    try {
        storeUpTo(aChunk, aChunk.Size());
    } catch (const FileException& e) {
        setError(e.what());
        return false;
    }
    _flushedSize += aChunk.Size();
    aChunk.Flush();
    _stateDirty = true;
    ++_flushCount;
    MergeFlushedChunk(aChunk);
    saveStateIfDue();
    return true;
}

void VirtualFile::storeFilled(VirtualFileChunk& aChunk) {
    if (!_file || _readOnly || aChunk.Flushed())
        return;
    const uint64_t filled = aChunk.SelfOffset();
    const uint64_t whole =
        aChunk.StoredOffset() + (filled - aChunk.StoredOffset()) / writeSlice * writeSlice;
    if (whole == aChunk.StoredOffset())
        return;
    // The write thread gets a few slices at a time: each job costs two
    // thread hand-overs, each slice only its copy.
    if (dataWriteThread && whole - aChunk.StoredOffset() < SLICES_PER_JOB * writeSlice)
        return;
    if (queueStore(aChunk, whole))
        return;
    try {
        storeUpTo(aChunk, whole);
    } catch (const FileException&) {
        // Written again, and reported, when the chunk is taken in.
    }
}

void VirtualFile::storeUpTo(VirtualFileChunk& aChunk, uint64_t aEnd) {
    uint64_t length = 0;
    const uint8_t* data = aChunk.GetData(length);
    while (aChunk.StoredOffset() < aEnd) {
        const uint64_t from = aChunk.StoredOffset();
        const uint64_t count = std::min(writeSlice, aEnd - from);
        const auto at = static_cast<int64_t>(aChunk.Offset() + from);
        _file->writeAt(at, data + from, static_cast<size_t>(count));
        // On its way to the disk at once, so that the periodic sync before a
        // state save, and the last one, find little left to wait for.
        _file->startWriteback(at, static_cast<int64_t>(count));
        aChunk.setStored(from + count);
    }
}

void VirtualFile::setBeforeWriteHook(std::function<void()> aHook) {
    beforeWrite.set(std::move(aHook));
}

bool VirtualFile::queueStore(VirtualFileChunk& aChunk, uint64_t aEnd) {
    if (!dataWriteThread)
        return false;
    // Once a write of it failed the chunk is fetched again anyway.
    if (aChunk.writeError() != 0)
        return true;
    if (!jobDescriptor())
        return false;
    const uint64_t from = aChunk.StoredOffset();
    std::shared_ptr<VirtualFileChunk::WriteTally> tally = aChunk.writeTally();
    auto work = [fd = _jobDescriptor, data = aChunk.sharedData(), tally, from, aEnd,
                 base = aChunk.Offset(), slice = writeSlice] {
        beforeWrite.run();
        const int error = writeSlices(*fd, data.get(), from, aEnd, base, slice);
        if (error != 0)
            tally->error.store(error, std::memory_order_relaxed);
        tally->finished.fetch_add(1, std::memory_order_release);
    };
    // Only the chunk's last write needs the loop told: the chunk is taken in
    // (or taken back) once every write of it has finished.
    std::function<void()> done;
    if (aEnd == aChunk.Size()) {
        std::weak_ptr<VirtualFile*> self = _self;
        done = [self] {
            if (auto file = self.lock())
                (*file)->settleStores(true);
        };
    }
    if (!dataWriteThread->post(std::move(work), std::move(done), aEnd - from))
        return false;
    aChunk.countQueuedWrite();
    aChunk.setStored(aEnd);
    return true;
}

bool VirtualFile::queueRest(VirtualFileChunk& aChunk) {
    if (!dataWriteThread || !_file || _readOnly)
        return false;
    if (aChunk.StoredOffset() < aChunk.Size() && !queueStore(aChunk, aChunk.Size())) {
        if (!aChunk.hasQueuedWrites())
            return false;
        // Earlier parts are on their way: the rest follows on this thread,
        // and a failure counts as one of the chunk's writes.
        try {
            storeUpTo(aChunk, aChunk.Size());
        } catch (const FileException&) {
            aChunk.writeTally()->error.store(EIO, std::memory_order_relaxed);
        }
    }
    return true;
}

void VirtualFile::settleStores(bool aTell) {
    bool changed = false;
    // Taking a chunk in may merge it away, so each one taken in restarts the walk.
    for (bool again = true; again;) {
        again = false;
        for (auto& entry : _chunks) {
            VirtualFileChunk& chunk = *entry.second;
            if (chunk.Flushed() || chunk.Acquired() || !chunk.hasQueuedWrites() ||
                !chunk.writesSettled())
                continue;
            if (chunk.writeError() != 0) {
                takeBackFailed(chunk);
                changed = true;
            } else if (chunk.Completed() && chunk.StoredOffset() == chunk.Size()) {
                takeInStored(chunk);
                changed = again = true;
                break;
            }
        }
    }
    // Last: the listener may close this file.
    if (changed && aTell && storedListener)
        storedListener(_tth);
}

void VirtualFile::takeInStored(VirtualFileChunk& aChunk) {
    const uint64_t size = aChunk.Size();
    _flushedSize += size;
    _writedSize += size;
    aChunk.Flush();
    _stateDirty = true;
    ++_flushCount;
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

bool VirtualFile::ownWritesSettled() const {
    for (const auto& entry : _chunks)
        if (!entry.second->writesSettled())
            return false;
    return true;
}

void VirtualFile::settleBeforeJobsStop() {
    settleStores(false);
    _syncInFlight = false;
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

void VirtualFile::Flush() {
    if (isMemoryOnly())
        return;
    if (dataWriteThread) {
        // This file's writes only: others' may queue up behind a slow disk.
        dataWriteThread->waitUntil([this] { return ownWritesSettled(); });
        settleStores(false);
    }
    // Complete chunks not yet on disk; a merge changes the map, so each one
    // found restarts the walk.
    for (bool again = true; again;) {
        again = false;
        for (auto& entry : _chunks) {
            VirtualFileChunk& chunk = *entry.second;
            if (chunk.Completed() && !chunk.Flushed() && !chunk.Acquired()) {
                if (!Flush(chunk))
                    returnToReleased(chunk);
                again = true;
                break;
            }
        }
    }
    // A finished file's queued last sync covers its data.
    if (!_file || _readOnly || _finishQueued)
        return;
    if (!syncData())
        return;
    if (_stateDirty && !Completed())
        writeState();
}

bool VirtualFile::syncData() {
    try {
        _file->flushData();
        return true;
    } catch (const FileException& e) {
        setError(e.what());
        return false;
    }
}

void VirtualFile::saveStateIfDue() {
    // A save in flight is followed by the next one a later chunk makes due.
    if (!_stateDirty || Completed() || _syncInFlight)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (_stateSaved && now - _lastStateSave < stateSaveInterval)
        return;
    _stateSaved = true;
    _lastStateSave = now;
    if (startBackgroundSave())
        return;
    // The data the state file is about to list must be on disk first.
    if (syncData())
        writeState();
}

bool VirtualFile::startBackgroundSave() {
    if (!dataSyncThread || !jobDescriptor())
        return false;
    const std::string info = VirtualFileSerializer::InfoFile(_tth);
    if (info.empty())
        return false;
    // Only chunks written before the sync starts may be listed after it.
    std::string text =
        VirtualFileSerializer::StateText(*this, VirtualFileSerializer::FlushedChunks(*this));
    const uint64_t ticket = _tickets->issue();
    std::shared_ptr<StateFileTickets> tickets = _tickets;
    auto written = std::make_shared<bool>(false);
    auto rewrite = [tickets, ticket, info, text = std::move(text), written] {
        tickets->runIfNewest(ticket, StateFileTickets::REWRITE,
                             [&] { *written = VirtualFileSerializer::WriteState(info, text); });
        // A state file that could not be written leaves the old listing in
        // force; that is no fault of the data file.
        return std::string();
    };
    std::weak_ptr<VirtualFile*> self = _self;
    const uint64_t flushes = _flushCount;
    auto done = [self, written, flushes](const std::string& aError) {
        if (auto file = self.lock())
            (*file)->finishBackgroundSave(aError, *written, flushes);
    };
    _syncInFlight = dataSyncThread->sync(_jobDescriptor, std::move(rewrite), std::move(done));
    return _syncInFlight;
}

void VirtualFile::finishBackgroundSave(const std::string& aSyncError, bool aWritten,
                                       uint64_t aFlushesBefore) {
    _syncInFlight = false;
    // The interval runs from the state file's rewrite, not from the sync.
    _lastStateSave = std::chrono::steady_clock::now();
    if (!aSyncError.empty()) {
        setError(aSyncError);
        return;
    }
    if (aWritten && _flushCount == aFlushesBefore)
        _stateDirty = false;
}

void VirtualFile::writeState() {
    const uint64_t ticket = _tickets->issue();
    bool written = false;
    _tickets->runIfNewest(ticket, StateFileTickets::REWRITE,
                          [&] { written = VirtualFileSerializer::SaveState(*this); });
    if (written)
        _stateDirty = false;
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

bool VirtualFile::Rename(const std::string& aNewName) {
    if (!_file || !isPlainFileName(aNewName))
        return false;
    Path newPath = _path.parent();
    newPath.appendFileName(aNewName);
    try {
        _jobDescriptor.reset();
        _file.reset();
        File::renameFile(_path.nativePath(), newPath.nativePath());
        _path = newPath;
        // The file was just put there: opening must not make a new, empty one.
        openDataFile(false);
        return true;
    } catch (const FileException& e) {
        setError(e.what());
        return false;
    }
}

void VirtualFile::Reopen() {
    if (isMemoryOnly())
        return;
    _jobDescriptor.reset();
    _file.reset();
    _error = false;
    _errorText.clear();
    try {
        // Once chunks are listed as present, a missing data file must stay an
        // error: a new empty one would make them claim bytes it lacks.
        openDataFile(_flushedSize == 0);
        if (!Completed())
            _file->setSparse();
    } catch (const FileException& e) {
        setError(e.what());
        return;
    }
    finishIfComplete();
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

int64_t VirtualFile::dataFileSize() const {
    return _file ? _file->getSize() : -1;
}

void VirtualFile::setError(const std::string& aText) {
    _error = true;
    _errorText = aText;
}
