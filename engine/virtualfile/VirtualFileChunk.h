#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "TigerTreeAccumulator.h"

class VirtualFile;

// One chunk of a virtual file: a byte range that one download connection
// fills and that its file then takes in. The file owns every chunk; others
// hold plain pointers while the file lets them (acquired chunks until they
// are written or released, see VirtualFile).
//
// Invariants: the filled count never exceeds the size; a chunk is complete
// exactly when it is full; a flushed chunk is complete and has no buffer; an
// acquired chunk is never flushed. Loop thread only.
class VirtualFileChunk {
public:
    typedef std::vector<std::unique_ptr<VirtualFileChunk>> List;

    // A flushed chunk stands for bytes already on disk: no buffer, full.
    // Throws std::bad_alloc when the buffer cannot be had.
    VirtualFileChunk(VirtualFile& aFile, uint64_t aSize, uint64_t aOffset, bool aFlushed);
    // Joins flushed chunks that follow each other without a gap, given in
    // offset order, into one flushed chunk; the given chunks are deleted.
    explicit VirtualFileChunk(List&& aParts);
    virtual ~VirtualFileChunk();

    VirtualFileChunk(const VirtualFileChunk&) = delete;
    VirtualFileChunk& operator=(const VirtualFileChunk&) = delete;

    uint64_t Offset() const { return _offset; }
    uint64_t SelfOffset() const { return _selfOffset; }
    uint64_t Size() const { return _size; }
    uint64_t End() const { return _offset + _size; }
    bool Completed() const { return _selfOffset == _size; }
    bool Acquired() const { return _acquired; }
    bool Flushed() const { return _flushed; }
    VirtualFile& getFile() const { return *_file; }

    // Appends after the filled part; false, with nothing copied, when the
    // bytes would run past the chunk's end. A file on disk writes what has
    // come so far to its data file in steps, while the bytes are fresh in
    // the cache (VirtualFile::storeFilled).
    bool AddData(const void* aData, size_t aLength);
    // Filled bytes, from the start, already written to the data file or
    // queued to the write thread (not yet synced, nor listed in the state
    // file before the chunk is flushed).
    uint64_t StoredOffset() const { return _storedOffset; }
    // The whole buffer (aLength becomes the size); unflushed chunks only.
    const uint8_t* GetData(uint64_t& aLength) const;
    // Copies from a complete, unflushed chunk; never past its end.
    uint64_t ReadData(void* aDestination, uint64_t aOffset, uint64_t aLength) const;
    // Frees the buffer: the bytes now live in the data file.
    void Flush();

private:
    friend class VirtualFile;

    void setAcquired(bool aAcquired) { _acquired = aAcquired; }
    // Forgets the bytes received so far (after they could not be written),
    // keeping the buffer for the next fill. No write of it may be in flight.
    void Reset();
    void setStored(uint64_t aStored) { _storedOffset = aStored; }
    // Another data file was opened: what was written of the chunk went to
    // the old one, so all of its filled bytes are written again, and a
    // write that failed there says nothing of the new one. Its writes still
    // out come back as before (VirtualFile ignores their errors).
    void writeAgain() {
        _storedOffset = 0;
        _writeError = 0;
        _hashed.reset();
        _hashFailed = false;
    }

    // The buffer for a write job, which keeps it alive while it writes.
    std::shared_ptr<const uint8_t[]> sharedData() const { return _data; }
    // A write of it was queued; writeCameBack when its done reached the loop.
    void writeQueued() { ++_writesInFlight; }
    void writeCameBack(int aError) {
        --_writesInFlight;
        if (aError != 0 && _writeError == 0)
            _writeError = aError;
    }
    // The chunk could not be written at all (no data file open).
    void failWrite(int aError) {
        if (_writeError == 0)
            _writeError = aError;
    }
    // A hash of some of its bytes was queued beside their write; its part
    // of the tree comes back with hashCameBack (null when the hash failed).
    void hashQueued() { ++_hashesInFlight; }
    void hashCameBack(std::unique_ptr<TigerTreeAccumulator> aPart);
    // The tree of the bytes hashed since the last Reset; null when none
    // was, or one of its hashes failed.
    std::unique_ptr<TigerTreeAccumulator> takeHashed();
    // Every queued write and hash has come back; only then may the loop
    // reuse or free the buffer, and is the chunk taken in.
    bool writesSettled() const { return _writesInFlight == 0 && _hashesInFlight == 0; }
    // errno of the first failed write, 0 when none failed.
    int writeError() const { return _writeError; }

    std::shared_ptr<uint8_t[]> _data;
    uint32_t _writesInFlight = 0;
    uint32_t _hashesInFlight = 0;
    // The Tiger tree of the bytes whose hashes came back, at their offsets
    // in the file; forgotten with the bytes (Reset).
    std::unique_ptr<TigerTreeAccumulator> _hashed;
    bool _hashFailed = false;
    int _writeError = 0;
    uint64_t _size;
    uint64_t _offset;
    uint64_t _selfOffset;
    uint64_t _storedOffset;
    VirtualFile* _file;
    bool _acquired;
    bool _flushed;
};
