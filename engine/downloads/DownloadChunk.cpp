/*
 * Passes completion and received bytes through to the wrapped VirtualFileChunk; bytes count toward
 * the owning download's received total only after the chunk has accepted them.
 */
#include "downloads/DownloadChunk.h"

#include <cassert>

#include "downloads/Download.h"
#include "virtualfile/VirtualFileChunk.h"

DownloadChunk::DownloadChunk(Download* aDownload, VirtualFileChunk* aChunk)
    : _download(aDownload), _chunk(aChunk), connection(nullptr) {
    assert(aDownload && aChunk);
}

DownloadChunk::~DownloadChunk() = default;

bool DownloadChunk::Completed() const {
    return _chunk->Completed();
}

bool DownloadChunk::AddData(const void* aData, size_t aLength, const timeval& aNow) {
    if (!_chunk->AddData(aData, aLength))
        return false;
    _download->addReceived(aLength, aNow);
    return true;
}
