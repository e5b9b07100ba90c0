#include "UploadConnection.h"

#include <algorithm>

#include "Settings.h"
#include "netcore/Poller.h"
#include "uploads/Upload.h"
#include "uploads/UploadManager.h"

const char* const UploadConnection::TRANSFER_ERROR_REASON = "Upload read error";

UploadConnection::UploadConnection(bufferevent* bev) : TCPBufferedSocket(bev) {
    // Bytes held in memory go out a whole block per writable event rather
    // than libevent's 16 KiB.
    setWriteChunk(Upload::BLOCK_SIZE);
    // An upload ends in a partial segment (a short range, a play answer's
    // last bytes) that must leave at once, not after the receiver's delayed
    // acknowledgement of the segments before it.
    setNoDelay();
}

UploadConnection::~UploadConnection() {
    cancelCreditWait();
    // The registry outlives every connection in the engine; a test may have
    // dropped it already, and must not get a new one made here.
    if (UploadManager::hasInstance() && UploadManager::instance()->hasConnection(this))
        UploadManager::instance()->delConnection(this);
}

void UploadConnection::SetUpload(Upload* aUpload) {
    upload = aUpload;
}

void UploadConnection::UnsetUpload() {
    upload = nullptr;
    cancelCreditWait();
}

long UploadConnection::ReadyToWrite() {
    return sendStep(UploadManager::UNTHROTTLED_BUDGET);
}

long UploadConnection::sendStep(uint64_t aMaxBudget) {
    if (!upload || creditTimer)
        return 0;
    UploadManager* manager = UploadManager::instance();
    const int64_t limit = Settings::instance()->get(Settings::UPLOAD_SPEED);
    const bool throttled = limit > 0 && !upload->isVip();
    const uint64_t left = upload->Size() - upload->Uploaded();
    if (left == 0) {
        manager->delUpload(this);
        return 0;
    }
    uint64_t budget = aMaxBudget;
    if (throttled) {
        budget = std::min(aMaxBudget, manager->BytesAllowedToUpload(limit));
        // Crumbs of credit would make a send per write event: wait for a
        // useful amount instead.
        const uint64_t worthSending =
            std::min({UploadManager::sendQuantum(limit), left, aMaxBudget});
        if (budget < worthSending) {
            waitForCredit(manager->creditWait(limit, worthSending));
            return 0;
        }
    }
    const uint64_t sent = upload->SendData(budget);
    if (throttled)
        manager->BytesUploaded(sent);
    if (upload->failed()) {
        PrepareToDel(TRANSFER_ERROR_REASON);
        return static_cast<long>(sent);
    }
    if (upload->Completed())
        manager->delUpload(this);
    return static_cast<long>(sent);
}

void UploadConnection::waitForCredit(const timeval& delay) {
    Poller* poller = getPoller();
    if (!poller || creditTimer)
        return;
    creditTimer = poller->timeoutAdd(delay, &UploadConnection::creditCallBack, this);
}

void UploadConnection::cancelCreditWait() {
    if (!creditTimer)
        return;
    if (Poller* poller = getPoller())
        poller->timeoutDel(creditTimer);
    creditTimer = nullptr;
}

void UploadConnection::creditCallBack(evutil_socket_t, short, void* arg) {
    auto* connection = static_cast<UploadConnection*>(arg);
    connection->cancelCreditWait();
    connection->EnableWrite();
}
