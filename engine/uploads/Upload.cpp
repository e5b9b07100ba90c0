#include "uploads/Upload.h"

#include <algorithm>
#include <cassert>

#include "TTHValue.h"
#include "clients/upload/UploadConnection.h"
#include "netcore/Poller.h"
#include "virtualfile/VirtualFileManager.h"

Upload::Upload(UploadConnection* aSock, _VirtualFileHandle* aHandle, uint64_t aOffset, uint64_t aSize,
               bool aVip)
    : _h(aHandle), offset(aOffset), _size(aSize), vip(aVip), _uploaded(0), _sock(aSock),
      startTime{0, 0}, error(false) {
    assert(_h && "_h");
    assert(_sock && "_sock");
    _h->addListener(this);
    VirtualFileManager::instance()->SetPos(_h, offset);
}

Upload::~Upload() {
    _h->removeListener(this);
    VirtualFileManager::instance()->Close(_h);
}

void Upload::on(X<0>, const VirtualFileChunk&) {
    // Called while the chunk is being taken into the file: only ask for a
    // write event here, the read happens when the socket calls back.
    if (_sock->sendBufferSize() < WAKE_BELOW)
        _sock->EnableWrite();
}

timeval Upload::now() const {
    Poller* poller = _sock->getPoller();
    return poller ? poller->CurrentTime() : Poller::GetCurrentTime();
}

uint64_t Upload::SendData(uint64_t aAllowedSize) {
    assert(aAllowedSize > 0 && "allowedSize > 0");
    uint64_t total = 0;
    uint64_t allowance = aAllowedSize;
    while (!Completed() && allowance > 0 && _sock->sendBufferSize() <= MAX_QUEUED) {
        const uint64_t sent = sendPass(std::min(_size - _uploaded, allowance));
        if (sent == 0)
            break;
        meter.put(sent, now());
        _uploaded += sent;
        total += sent;
        allowance -= sent;
        assert(_uploaded <= _size && "_uploaded <= _size");
    }
    return total;
}

// One run of readable bytes, at most aWanted: bytes already written to the
// data file go to the socket straight from the file; bytes still in memory
// (a piece not yet written, a memory-only file) are read into the output.
uint64_t Upload::sendPass(uint64_t aWanted) {
    VirtualFileManager* files = VirtualFileManager::instance();
    bool inDataFile = false;
    const uint64_t readable = std::min(files->Readable(_h, inDataFile), aWanted);
    if (readable == 0)
        return 0; // not there yet: the next written piece wakes the upload
    if (inDataFile) {
        const uint64_t at = _h->getPos();
        if (_sock->WriteFileRange(files->DataFileDescriptor(_h), at, readable) < 0) {
            error = true;
            return 0;
        }
        files->SetPos(_h, at + readable);
        return readable;
    }
    const long queued = _sock->WriteFrom(static_cast<size_t>(std::min(readable, COPY_BLOCK)),
                                         [&](char* room, size_t length) -> long {
                                             const int64_t got = files->Read(_h, room, length);
                                             if (got < 0)
                                                 error = true;
                                             return static_cast<long>(got);
                                         });
    if (queued < 0)
        error = true;
    return queued > 0 ? static_cast<uint64_t>(queued) : 0;
}

const TTHValue& Upload::TTH() const {
    return VirtualFileManager::instance()->TTH(_h);
}

uint64_t Upload::FileSize() const {
    return VirtualFileManager::instance()->Size(_h);
}
