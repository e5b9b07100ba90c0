/*
 * Tracks upload connections and their uploads, grants slots from the UPLOAD_SLOTS setting, and
 * meters the upload speed limit with one CreditClock shared by every upload. Senders take a size
 * from sendQuantum or BytesAllowedToUpload, report bytes that left with BytesUploaded, and wait
 * creditWait's delay when no credit is left. VIP uploads need no free slot, and their measured
 * speed counts against the limit as unthrottled. Time comes from an injected clock if one is set,
 * otherwise from the poller, otherwise from the system.
 */
#include "uploads/UploadManager.h"

#include <algorithm>
#include <cassert>
#include <map>

#include "Settings.h"
#include "SimpleXML.h"
#include "TTHValue.h"
#include "clients/statistic/StatisticClient.h"
#include "clients/upload/UploadConnection.h"
#include "netcore/ClientManager.h"
#include "netcore/Poller.h"
#include "uploads/Upload.h"
#include "virtualfile/VirtualFileManager.h"

namespace {

const char* const STATISTIC_CLIENT = "StatisticClient";
const int64_t USEC_PER_SEC = 1000000;
const int64_t MIN_WAIT_USEC = 1000;
const int64_t MAX_WAIT_USEC = USEC_PER_SEC;

int64_t toUsec(const timeval& time) {
    return static_cast<int64_t>(time.tv_sec) * USEC_PER_SEC + time.tv_usec;
}

timeval fromUsec(int64_t usec) {
    // For example, 1,500,000 µs becomes {1, 500000}.
    return timeval{static_cast<time_t>(usec / USEC_PER_SEC), static_cast<suseconds_t>(usec % USEC_PER_SEC)};
}

struct FileUploads {
    std::string name;
    uint64_t size = 0;
    uint64_t speed = 0;
    uint64_t count = 0;
};

} // namespace

const char* const UploadManager::TURNED_OFF_REASON = "Upload functionality turned off";

// The clock starts with no credit, so no burst is granted for time before the manager existed.
UploadManager::UploadManager() : credit(MAX_IDLE_CREDIT_USEC), _enabled(true), poller(nullptr) {
    credit.reset(nowUsec());
}

UploadManager::~UploadManager() = default;

void UploadManager::setPoller(Poller* aPoller) {
    poller = aPoller;
    // The source of time changes here, so the clock is restarted on the new source's current time.
    credit.reset(nowUsec());
}

timeval UploadManager::now() const {
    if (clock)
        return clock();
    return poller ? poller->CurrentTime() : Poller::GetCurrentTime();
}

int64_t UploadManager::nowUsec() const {
    return toUsec(now());
}

// ------------------------------------------------------------ connections

void UploadManager::addConnection(UploadConnection* aSock) {
    assert(aSock && !_connections.Get(aSock) && "!_connections.Get(sock)");
    _connections.Add(aSock);
}

bool UploadManager::hasConnection(UploadConnection* aSock) const {
    return _connections.Get(aSock) != nullptr;
}

void UploadManager::delConnection(UploadConnection* aSock) {
    assert(_connections.Get(aSock) && "_connections.Get(sock)");
    // The upload is ended first, with its statistics and event, while the connection is still
    // registered.
    delUpload(aSock);
    _connections.Del(aSock);
}

// ---------------------------------------------------------------- uploads

uint32_t UploadManager::freeSlots() const {
    const int32_t slots = Settings::instance()->get(Settings::UPLOAD_SLOTS);
    // A setting of zero or below gives no slots, so only VIP uploads start. With 3 slots and 4
    // running, the result is 0 instead of wrapping around.
    const uint32_t total = slots > 0 ? static_cast<uint32_t>(slots) : 0;
    return runningUploads() >= total ? 0 : total - runningUploads();
}

bool UploadManager::slotsFull() const {
    return freeSlots() == 0;
}

Upload* UploadManager::addUpload(UploadConnection* aSock, _VirtualFileHandle* aHandle, uint64_t aOffset,
                                 uint64_t aSize, bool aVip) {
    assert(aSock && "sock");
    assert(_connections.Get(aSock) && "_connections.Get(sock)");
    assert(aHandle && "h");
    assert(!aSock->GetUpload() && "!sock->GetUpload()");
    // The asserts are compiled out of release builds, so the same checks return null there.
    if (!aSock || !aHandle || !_connections.Get(aSock) || aSock->GetUpload())
        return nullptr;
    if (!aVip && slotsFull())
        return nullptr;
    if (aVip)
        VirtualFileManager::instance()->RegisterReader(aHandle);
    auto* upload = new Upload(aSock, aHandle, aOffset, aSize, aVip);
    upload->setStartTime(now());
    aSock->SetUpload(upload);
    uploads.Add(upload);
    return upload;
}

void UploadManager::delUpload(UploadConnection* aSock) {
    Upload* upload = aSock ? aSock->GetUpload() : nullptr;
    if (!upload)
        return;
    reportUploaded(upload);
    aSock->UnsetUpload();
    uploads.Del(upload);
    // The hash is copied before the delete because TTH() reads through the upload's file handle,
    // which the destructor closes. The event fires only when no VIP upload of the same file
    // remains.
    const TTHValue tth = upload->TTH();
    delete upload;
    if (!isPlaying(tth))
        fire(UploadManagerListener::X<0>(), tth);
}

bool UploadManager::isPlaying(const TTHValue& aTTH) const {
    for (const auto& entry : uploads)
        if (entry.second->isVip() && entry.second->TTH() == aTTH)
            return true;
    return false;
}

// The bytes that really left count, not the range asked for: an upload cut
// short by its connection sent less.
void UploadManager::reportUploaded(Upload* aUpload) {
    ClientManager* clients = aUpload->Connection()->getManager();
    if (!clients)
        return;
    // Nothing is counted when no client by that name exists or it is not a StatisticClient.
    if (auto* statistics = dynamic_cast<StatisticClient*>(clients->getClient(STATISTIC_CLIENT)))
        statistics->addUploadedBytes(aUpload->Uploaded());
}

void UploadManager::enable(bool aOn) {
    // A repeated call with the same state does nothing, so connections are not marked again.
    if (aOn == _enabled)
        return;
    _enabled = aOn;
    if (aOn)
        return;
    // Marking only: each connection is deleted by its client once its
    // output has drained, which ends its upload through delConnection.
    for (const auto& entry : _connections)
        entry.second->PrepareToDel(TURNED_OFF_REASON);
}

// ------------------------------------------------------------ speed limit

uint64_t UploadManager::BytesAllowedToUpload(int64_t aLimit) {
    // A non-positive limit grants nothing here; sendQuantum and creditWait treat that case on
    // their own.
    if (aLimit <= 0)
        return 0;
    const uint64_t allowed = credit.allowed(nowUsec(), aLimit);
    // Throttled uploads are held by the clock itself; only streams that
    // ignore the limit can use it up behind the clock's back.
    if (allowed == 0 || unthrottledSpeed() >= static_cast<uint64_t>(aLimit))
        return 0;
    return allowed;
}

void UploadManager::BytesUploaded(uint64_t aBytes) {
    // With no limit the clock stays where it is. Once a limit returns, pulled caps the gap, so at
    // most the idle credit is granted.
    const int64_t limit = Settings::instance()->get(Settings::UPLOAD_SPEED);
    if (limit > 0)
        credit.charge(aBytes, limit);
}

uint64_t UploadManager::sendQuantum(int64_t aLimit) {
    if (aLimit <= 0)
        return Upload::BLOCK_SIZE;
    // A tenth of a second's worth of the limit, between 1 byte and BLOCK_SIZE. A limit of 50000
    // gives 5000, a limit of 5 gives 1, and 100,000,000 gives 4194304.
    return std::min<uint64_t>(std::max<int64_t>(aLimit / 10, 1), Upload::BLOCK_SIZE);
}

timeval UploadManager::creditWait(int64_t aLimit, uint64_t aBytes) const {
    if (aLimit <= 0 || unthrottledSpeed() >= static_cast<uint64_t>(aLimit))
        return fromUsec(BLOCKED_WAIT_USEC);
    return fromUsec(
        std::max(credit.waitFor(nowUsec(), aLimit, aBytes, MAX_WAIT_USEC), MIN_WAIT_USEC));
}

uint64_t UploadManager::getUploadsSpeed() const {
    const timeval current = now();
    uint64_t speed = 0;
    for (const auto& entry : uploads)
        speed += entry.second->AverageSpeed(current);
    return speed;
}

uint64_t UploadManager::unthrottledSpeed() const {
    const timeval current = now();
    uint64_t speed = 0;
    for (const auto& entry : uploads)
        if (entry.second->isVip())
            speed += entry.second->AverageSpeed(current);
    return speed;
}

// -------------------------------------------------------------- API list

std::string UploadManager::getUploadList() const {
    const timeval current = now();
    VirtualFileManager* files = VirtualFileManager::instance();
    // The map merges the uploads of one file and orders the list by TTH.
    std::map<TTHValue, FileUploads> byFile;
    for (const auto& entry : uploads) {
        const Upload* upload = entry.second;
        FileUploads& file = byFile[upload->TTH()];
        // The first upload seen for a file supplies its name and size.
        if (file.count == 0) {
            file.name = files->getPath(upload->FileHandle()).baseName(true);
            file.size = files->Size(upload->FileHandle());
        }
        file.speed += upload->AverageSpeed(current);
        ++file.count;
    }
    SimpleXML xml;
    xml.addTag("Uploads");
    xml.stepIn();
    for (const auto& file : byFile) {
        xml.addTag("Upload");
        xml.stepIn();
        xml.addTag("TTH", file.first);
        xml.addTag("FileName", file.second.name);
        xml.addTag("Size", file.second.size);
        xml.addTag("Speed", file.second.speed);
        xml.addTag("Velmo", file.second.count);
        xml.stepOut();
    }
    xml.stepOut();
    return SimpleXML::utf8Header + xml.toXML();
}
