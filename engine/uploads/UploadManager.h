#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <sys/time.h>

#include "CList.h"
#include "Singleton.h"
#include "Speaker.h"
#include "uploads/CreditClock.h"
#include "uploads/UploadManagerListener.h"

class Poller;
class Upload;
class UploadConnection;
class _VirtualFileHandle;

// The registry of uploads: the connections that may upload, at most one
// running Upload per connection, the upload slots, the upload speed limit
// and the switch that turns uploading off. Tells its listeners (the
// download manager) when an upload ends.
//
// Loop thread only; no locks. One instance, made on first use. Every time
// it reads is the loop's cached time of the poller given to setPoller (the
// wall clock before that).
//
// The speed limit is a CreditClock on the loop's time, with at most
// MAX_IDLE_CREDIT_USEC of credit after an idle spell. A connection that may
// not send yet waits on a timer for creditWait (UploadConnection), never in
// a write-callback loop.
class UploadManager : public Singleton<UploadManager>, public Speaker<UploadManagerListener> {
public:
    // The reason every registered connection is closed with when uploading
    // is switched off.
    static const char* const TURNED_OFF_REASON; // "Upload functionality turned off"
    // The allowance of an unthrottled send step.
    static constexpr uint64_t UNTHROTTLED_BUDGET = 20971520;
    // The most credit an idle spell leaves, and the longest a throttled
    // connection waits between two sends.
    static constexpr int64_t MAX_IDLE_CREDIT_USEC = 100000;
    // How long a throttled connection waits while unthrottled streams use
    // the whole limit.
    static constexpr int64_t BLOCKED_WAIT_USEC = 100000;

    ~UploadManager() override;

    // Loop thread, at engine start.
    void setPoller(Poller* aPoller);
    Poller* getPoller() const { return poller; }
    // The time the manager goes by instead of the loop's; tests step it.
    // An empty function restores the loop's time.
    void setClock(std::function<timeval()> aClock) { clock = std::move(aClock); }

    void addConnection(UploadConnection* aSock);
    bool hasConnection(UploadConnection* aSock) const;
    // Ends the connection's upload and forgets the connection.
    void delConnection(UploadConnection* aSock);

    // The new upload, attached to the connection, or null when every slot
    // is taken (vip uploads take no slot). The connection must be
    // registered and without an upload; the upload takes over the handle
    // only when it is made: on null the caller still owns it.
    Upload* addUpload(UploadConnection* aSock, _VirtualFileHandle* aHandle, uint64_t aOffset,
                      uint64_t aSize, bool aVip);
    // Ends the connection's upload, if any, and tells the listeners unless
    // a play stream (vip upload) of the same file still runs: the download
    // being played must stay at the priority its player raised it to.
    void delUpload(UploadConnection* aSock);
    // A vip upload of the TTH is running.
    bool isPlaying(const TTHValue& aTTH) const;

    void enable(bool aOn);
    bool enabled() const { return _enabled; }
    bool isUploadEnabled() const { return _enabled; }

    // Running uploads, vip ones included.
    uint32_t runningUploads() const { return static_cast<uint32_t>(uploads.size()); }
    // UploadSlots less the running uploads, never below 0: what search
    // answers and $MyINFO announce.
    uint32_t freeSlots() const;
    // Whether a non-vip upload would be refused for lack of a slot now.
    bool slotsFull() const;

    // What a throttled upload may send now under aLimit bytes per second.
    uint64_t BytesAllowedToUpload(int64_t aLimit);
    // Charges bytes a throttled upload sent to the credit clock (under the
    // UploadSpeed setting; nothing when it is 0).
    void BytesUploaded(uint64_t aBytes);
    // The smallest allowance worth a send under aLimit: a tenth of a
    // second's worth (at least 1 byte, at most one block).
    static uint64_t sendQuantum(int64_t aLimit);
    // How long to wait until aBytes may be sent under aLimit.
    timeval creditWait(int64_t aLimit, uint64_t aBytes) const;

    // The manager's time (the loop's, or the test clock's) in microseconds.
    int64_t nowUsec() const;

    // Total speed of all uploads in bytes per second.
    uint64_t getUploadsSpeed() const;
    // The upload list document for the local API, header included.
    std::string getUploadList() const;

private:
    friend class Singleton<UploadManager>;
    UploadManager();

    timeval now() const;
    uint64_t unthrottledSpeed() const;
    void reportUploaded(Upload* aUpload);

    CreditClock credit;
    CList<UploadConnection> _connections;
    CList<Upload> uploads;
    bool _enabled;
    Poller* poller;
    std::function<timeval()> clock;
};
