#pragma once

#include <string>

class DCConnection;
class Download;
class DownloadChunk;
class TTHValue;

// What a client-to-client connection asks of the download side (the
// download manager) and tells it. This base is the download side of an
// engine that downloads nothing: it wants no nick, knows no download and
// registers no connection, so every peer is uploaded to. The download
// manager derives from it and is handed to DCClient::setDownloadManager.
//
// Loop thread only. The manager binds pieces with
// DCConnection::setDownloadChunk (which requests the piece) and unbinds
// them with DCConnection::unsetDownloadChunk.
class DownloadManagerInterface {
public:
    virtual ~DownloadManagerInterface() = default;

    // The handshake decided that the engine downloads; the peer's nick is
    // known (not empty).
    virtual void addConnection(DCConnection* aConnection) { (void)aConnection; }
    // The connection is being deleted; releases its piece when it is the
    // connection registered for its nick.
    virtual void delConnection(DCConnection* aConnection) { (void)aConnection; }
    // A download connection is registered for the nick.
    virtual bool HasClient(const std::string& aNick) const {
        (void)aNick;
        return false;
    }
    // The nick is a source of a queued file: the engine wants to download.
    virtual bool isRequiredForDownload(const std::string& aNick) const {
        (void)aNick;
        return false;
    }
    // The queued download of that TTH, or null.
    virtual Download* getDownload(const TTHValue& aTTH) const {
        (void)aTTH;
        return nullptr;
    }
    // A bound piece is full: unbind it, make the connection free again and
    // write the piece. May bind the next piece to the same connection
    // before it returns.
    virtual void WriteChunk(DownloadChunk* aChunk) { (void)aChunk; }
    // A bound piece is given up: unbind it and give it back to its download.
    virtual void ReleaseChunk(DownloadChunk* aChunk) { (void)aChunk; }
};
