#include "uploads/Upload.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <new>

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
    // A throttled step may send a few kilobytes only: the buffer is sized
    // for this step instead of always taking a whole block.
    const uint64_t bufferSize = std::min({BLOCK_SIZE, _size - _uploaded, aAllowedSize});
    if (bufferSize == 0)
        return 0;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[bufferSize]);
    if (!buffer)
        return 0;
    VirtualFileManager* files = VirtualFileManager::instance();
    uint64_t total = 0;
    uint64_t allowance = aAllowedSize;
    while (!Completed() && allowance > 0 && _sock->sendBufferSize() <= MAX_QUEUED) {
        const uint64_t wanted = std::min({bufferSize, _size - _uploaded, allowance});
        const int64_t got = files->Read(_h, buffer.get(), wanted);
        if (got < 0)
            error = true;
        if (got < 1)
            break;
        const uint64_t read = std::min(static_cast<uint64_t>(got), wanted);
        if (_sock->Write(buffer.get(), static_cast<unsigned long>(read)) < 0) {
            error = true;
            break;
        }
        meter.put(read, now());
        _uploaded += read;
        total += read;
        allowance -= read;
        assert(_uploaded <= _size && "_uploaded <= _size");
    }
    return total;
}

const TTHValue& Upload::TTH() const {
    return VirtualFileManager::instance()->TTH(_h);
}

uint64_t Upload::FileSize() const {
    return VirtualFileManager::instance()->Size(_h);
}
