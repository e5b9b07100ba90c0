#pragma once

#include <sys/time.h>

#include <cstdint>

#include <event2/event.h>

#include "netcore/TCPBufferedSocket.h"

class Upload;

// The TCP connection that streams one upload to its receiver: the base of
// the client-to-client connection and of the local API connection (which
// streams files to the player). The upload registry (UploadManager)
// attaches an Upload and the connection sends it in budgets whenever the
// socket can take more data, under the UploadSpeed limit unless the upload
// is exempt (vip).
//
// Loop thread only. The connection does not own its upload: the registry
// creates, ends and deletes uploads; the destructor takes the connection
// out of the registry, which ends its upload.
//
// A throttled connection that may not send yet waits on a one-shot timer of
// its own (not the socket's time-out slot, which belongs to the protocol
// subclasses) for its next credit; the timer asks for a write event, which
// brings ReadyToWrite back.
class UploadConnection : public TCPBufferedSocket {
public:
    // The reason a connection whose upload cannot go on is closed with.
    static const char* const TRANSFER_ERROR_REASON; // "Upload read error"

    explicit UploadConnection(bufferevent* bev);
    ~UploadConnection() override;

    // Sends the next budget of the attached upload; the bytes sent, 0 when
    // none is attached or the connection waits for credit.
    long ReadyToWrite() override;

    virtual void SetUpload(Upload* aUpload);
    Upload* GetUpload() const { return upload; }
    // Detaches the upload without deleting it.
    void UnsetUpload();

    // A throttled or paced send waits for credit.
    bool waitsForCredit() const { return creditTimer != nullptr; }

protected:
    // Sends at most aMaxBudget of the attached upload, within the UploadSpeed
    // limit unless the upload is exempt; as ReadyToWrite.
    long sendStep(uint64_t aMaxBudget);
    // A write event comes back after delay; one wait at a time.
    void waitForCredit(const timeval& delay);

private:
    static void creditCallBack(evutil_socket_t fd, short events, void* arg);
    void cancelCreditWait();

    Upload* upload = nullptr;
    event* creditTimer = nullptr;
};
