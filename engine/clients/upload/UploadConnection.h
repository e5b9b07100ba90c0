#pragma once

#include "netcore/TCPBufferedSocket.h"

class Upload;

// The TCP connection that streams one upload to its receiver: the base of
// the client-to-client connection and of the local API connection (which
// streams files to the player). The upload registry attaches an Upload and
// the connection sends it whenever the socket can take more data.
//
// Loop thread only. The connection does not own its upload: the registry
// creates, ends and deletes uploads.
//
// Streaming, the speed limit and the registry's bookkeeping at destruction
// come with the upload registry; until then no upload can be attached by
// anyone but a subclass, and an attached one sends nothing.
class UploadConnection : public TCPBufferedSocket {
public:
    explicit UploadConnection(bufferevent* bev);
    ~UploadConnection() override;

    // Sends the next budget of the attached upload; the bytes sent, 0 when
    // none is attached.
    long ReadyToWrite() override;

    virtual void SetUpload(Upload* aUpload);
    Upload* GetUpload() const { return upload; }
    // Detaches the upload without deleting it.
    void UnsetUpload() { upload = nullptr; }

private:
    Upload* upload = nullptr;
};
