#pragma once

#include <functional>
#include <map>
#include <memory>

#include "TTHValue.h"
#include "virtualfile/DiskExecutor.h"
#include "virtualfile/InlineDiskExecutor.h"

class Poller;
class StateFileTickets;

// What virtual files on disk share for their disk work: the executor of
// pieces' writes, the executor of syncs and of the small files whose
// rewrite depends on them (state files, the queue file), the executor that
// hashes pieces' bytes beside their writes (a few threads: it needs
// processors, not the disk), the state file tickets of every TTH in use,
// and the listener told of outcomes that arrive after the call that
// started them returned.
//
// The executors run inline until threads are started (startThreads) and
// again once they are stopped; each file holds this object, never an
// executor, so that it always posts to the current one.
//
// Loop thread only.
class DiskJobs {
public:
    // Told with the file's TTH when a job's outcome changed it after the
    // call that queued the job returned: chunks taken in or given back, a
    // file opened, finished or in error. The listener may close the file.
    typedef std::function<void(const TTHValue& aTTH)> Listener;

    DiskJobs() = default;
    ~DiskJobs();

    DiskJobs(const DiskJobs&) = delete;
    DiskJobs& operator=(const DiskJobs&) = delete;

    DiskExecutor& writes() { return writeExecutor ? *writeExecutor : inlineExecutor; }
    DiskExecutor& syncs() { return syncExecutor ? *syncExecutor : inlineExecutor; }
    DiskExecutor& hashes() { return hashExecutor ? *hashExecutor : inlineExecutor; }

    // The engine's threads, handing their outcomes to aLoop; throws
    // std::system_error when a thread cannot be started.
    void startThreads(Poller& aLoop);
    // Tests: executors of their own (wrapping threads, holding jobs); hashes
    // run inline unless given.
    void useExecutors(std::unique_ptr<DiskExecutor> aWrites, std::unique_ptr<DiskExecutor> aSyncs,
                      std::unique_ptr<DiskExecutor> aHashes = nullptr);
    // Runs every job to its end and its done here; inline from then on.
    void stopThreads();
    // Waits for what is queued and runs the dones, keeping the executors.
    void drain();
    bool threaded() const { return writeExecutor != nullptr; }
    uint64_t queuedWriteBytes() const { return writeExecutor ? writeExecutor->queuedBytes() : 0; }
    uint64_t queuedHashBytes() const { return hashExecutor ? hashExecutor->queuedBytes() : 0; }
    size_t pending() const;

    // The one tickets object of the TTH while any file or job holds it.
    std::shared_ptr<StateFileTickets> ticketsFor(const TTHValue& aTTH);

    void setListener(Listener aListener) { listener = std::move(aListener); }
    void tell(const TTHValue& aTTH) const {
        if (listener)
            listener(aTTH);
    }

private:
    InlineDiskExecutor inlineExecutor;
    std::unique_ptr<DiskExecutor> writeExecutor;
    std::unique_ptr<DiskExecutor> syncExecutor;
    std::unique_ptr<DiskExecutor> hashExecutor;
    std::map<TTHValue, std::weak_ptr<StateFileTickets>> tickets;
    Listener listener;
};
