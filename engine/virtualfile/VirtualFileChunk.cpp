/*
 * Holds one chunk's buffer and how much of it is filled, stored and hashed. The first constructor
 * either takes a pooled buffer to fill or stands for bytes already on disk; the second joins
 * adjacent flushed chunks into one. AddData appends bytes and then calls its file's storeFilled,
 * which queues slices to be written. Hash parts come back and merge into the chunk's tree. Once
 * every write and hash has settled, Flush frees the buffer, or Reset empties it so it can be
 * filled again.
 */
#include "virtualfile/VirtualFileChunk.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "virtualfile/ChunkBufferPool.h"
#include "virtualfile/VirtualFile.h"

// A flushed chunk starts full, with its filled and stored offsets equal to its size, and takes no
// buffer; an unflushed one starts empty.
VirtualFileChunk::VirtualFileChunk(VirtualFile& aFile, uint64_t aSize, uint64_t aOffset,
                                   bool aFlushed)
    : _size(aSize), _offset(aOffset), _selfOffset(aFlushed ? aSize : 0), _storedOffset(_selfOffset),
      _file(&aFile), _acquired(false), _flushed(aFlushed) {
    assert(aSize > 0);
    // Not value-initialised: every byte is written before it can be read.
    if (!aFlushed)
        _data = ChunkBufferPool::take(aSize);
}

VirtualFileChunk::VirtualFileChunk(List&& aParts)
    : _size(0), _offset(0), _selfOffset(0), _storedOffset(0), _file(nullptr), _acquired(false),
      _flushed(true) {
    assert(!aParts.empty());
    _file = &aParts.front()->getFile();
    _offset = aParts.front()->Offset();
    for (const auto& part : aParts) {
        assert(part->Flushed() && !part->Acquired());
        // Each part must begin where the last ended: parts at 0 of 100 bytes and at 100 of 50
        // bytes give one chunk at 0 of 150.
        assert(part->Offset() == _offset + _size);
        _size += part->Size();
    }
    _selfOffset = _storedOffset = _size;
    aParts.clear();
}

VirtualFileChunk::~VirtualFileChunk() = default;

bool VirtualFileChunk::AddData(const void* aData, size_t aLength) {
    assert(!_flushed);
    // This cannot underflow, since the filled count never exceeds the size: with size 100 and 90
    // filled, a 20-byte add is refused whole.
    if (aLength > _size - _selfOffset)
        return false;
    std::memcpy(_data.get() + _selfOffset, aData, aLength);
    _selfOffset += aLength;
    _file->storeFilled(*this);
    return true;
}

void VirtualFileChunk::Reset() {
    assert(writesSettled());
    _selfOffset = _storedOffset = 0;
    _writeError = 0;
    _hashed.reset();
    _hashFailed = false;
}

void VirtualFileChunk::hashCameBack(std::unique_ptr<TigerTreeAccumulator> aPart) {
    assert(_hashesInFlight > 0);
    --_hashesInFlight;
    // After one failure, later parts are dropped as well, so takeHashed gives null until Reset.
    if (!aPart || _hashFailed) {
        _hashFailed = true;
        _hashed.reset();
    } else if (!_hashed) {
        _hashed = std::move(aPart);
    } else {
        _hashed->merge(*aPart);
    }
}

std::unique_ptr<TigerTreeAccumulator> VirtualFileChunk::takeHashed() {
    std::unique_ptr<TigerTreeAccumulator> hashed = std::move(_hashed);
    return _hashFailed ? nullptr : std::move(hashed);
}

const uint8_t* VirtualFileChunk::GetData(uint64_t& aLength) const {
    assert(!_flushed);
    aLength = _size;
    return _data.get();
}

uint64_t VirtualFileChunk::ReadData(void* aDestination, uint64_t aOffset, uint64_t aLength) const {
    assert(Completed() && !_flushed && aOffset < _size);
    const uint64_t count = std::min(aLength, _size - aOffset);
    std::memcpy(aDestination, _data.get() + aOffset, count);
    return count;
}

void VirtualFileChunk::Flush() {
    assert(!_flushed && Completed() && writesSettled());
    _data.reset();
    _flushed = true;
    // Marks every byte as stored, since the data now lives only in the data file.
    _storedOffset = _size;
}
