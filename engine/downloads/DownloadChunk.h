#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/time.h>

class DCConnection;
class Download;
class VirtualFileChunk;

// One chunk of a download being fetched by one client-to-client connection.
// Belongs to its Download, lives from Download::AcquireChunk until
// Download::WriteChunk or ReleaseChunk. The VirtualFileChunk it fills
// belongs to the virtual file. Loop thread only.
class DownloadChunk {
public:
    DownloadChunk(Download* aDownload, VirtualFileChunk* aChunk);
    virtual ~DownloadChunk();

    DownloadChunk(const DownloadChunk&) = delete;
    DownloadChunk& operator=(const DownloadChunk&) = delete;

    Download* getDownload() const { return _download; }
    VirtualFileChunk* getChunk() const { return _chunk; }
    DCConnection* getConnection() const { return connection; }
    void setConnection(DCConnection* aConnection) { connection = aConnection; }
    void unsetConnection() { connection = nullptr; }

    bool Completed() const;
    // Appends received bytes to the chunk and counts them in the download's
    // speed; false, with nothing taken, when they would run past the chunk's
    // end. The connection counts them in its own meter.
    bool AddData(const void* aData, size_t aLength, const timeval& aNow);

private:
    Download* _download;
    VirtualFileChunk* _chunk;
    DCConnection* connection;
};
