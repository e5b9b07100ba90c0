#pragma once

#include <cstdint>

#include <sys/time.h>

#include "netcore/BandwidthMeter.h"
#include "virtualfile/VirtualFileHandleListener.h"

class TTHValue;
class UploadConnection;
class _VirtualFileHandle;

// One byte range of a file being sent over one connection, read from the
// file's virtual file so that a file still downloading can be sent too.
// UploadManager creates, ends and deletes uploads; the upload owns its file
// handle (closed at destruction) but not its connection. Loop thread only.
//
// Invariant: `_uploaded` never exceeds `_size`.
class Upload : public VirtualFileHandleListener {
public:
    // The most bytes of a send step's pass of memory-held bytes; passes of
    // bytes sent straight from the data file are bound by the allowance only.
    static constexpr uint64_t BLOCK_SIZE = 4194304;
    // Memory-held bytes are read straight into the connection's output in
    // blocks a little under BLOCK_SIZE, leaving room for the output buffer's
    // own header so that each block is one allocation of BLOCK_SIZE.
    static constexpr uint64_t COPY_BLOCK = BLOCK_SIZE - 4096;
    // A send step stops once this much waits in the connection's output.
    static constexpr uint64_t MAX_QUEUED = 20971520;
    // A stalled upload is woken by new file data only below this much
    // queued output; above it the drained socket calls again anyway.
    static constexpr uint64_t WAKE_BELOW = 10485760;

    // Registers itself as a listener of the handle and moves the handle's
    // read position to aOffset.
    Upload(UploadConnection* aSock, _VirtualFileHandle* aHandle, uint64_t aOffset, uint64_t aSize,
           bool aVip);
    ~Upload() override;

    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    // A piece of the file was written: a stalled upload asks its connection
    // for a write event.
    void on(X<0>, const VirtualFileChunk& aChunk) override;

    // Reads and writes up to aAllowedSize (above 0) bytes; the bytes written.
    // Ends early when the data is not there yet, when reading or writing
    // fails (see failed) or when the connection's output is full.
    uint64_t SendData(uint64_t aAllowedSize);
    bool Completed() const { return _uploaded == _size; }
    // The virtual file could not be read, or the connection took no more
    // output: the upload cannot go on.
    bool failed() const { return error; }

    const TTHValue& TTH() const;
    // The whole file's size.
    uint64_t FileSize() const;
    uint64_t Offset() const { return offset; }
    // The length of the range.
    uint64_t Size() const { return _size; }
    uint64_t Uploaded() const { return _uploaded; }
    bool isVip() const { return vip; }
    _VirtualFileHandle* FileHandle() const { return _h; }
    UploadConnection* Connection() const { return _sock; }
    uint64_t AverageSpeed(const timeval& aNow) const { return meter.getAverageSpeedBytes(aNow); }
    void setStartTime(const timeval& aTime) { startTime = aTime; }
    const timeval& getStartTime() const { return startTime; }

private:
    timeval now() const;
    uint64_t sendPass(uint64_t aWanted);

    _VirtualFileHandle* _h;
    BandwidthMeter meter;
    uint64_t offset;
    uint64_t _size;
    bool vip;
    uint64_t _uploaded;
    UploadConnection* _sock;
    timeval startTime;
    bool error;
};
