/*
 * Each call posts two steps to one job thread: work that fills a shared error text there, and a
 * done that hands that text to the loop.
 */
#include "virtualfile/DataSyncThread.h"

#include <cerrno>

#include <unistd.h>

#include "Util.h"
#include "virtualfile/JobHook.h"

namespace {

// One hook shared by every instance; it runs on the sync thread just before each fdatasync.
JobHook beforeSync;

} // namespace

DataSyncThread::DataSyncThread(Poller& aLoop) : worker(aLoop, 0) {}

void DataSyncThread::setBeforeSyncHook(std::function<void()> aHook) {
    beforeSync.set(std::move(aHook));
}

bool DataSyncThread::run(AfterSync aWork, Done aDone) {
    // Shared so that the done, run later on the loop, reads what the work wrote on the sync
    // thread.
    auto error = std::make_shared<std::string>();
    auto work = [aWork, error] { *error = aWork(); };
    auto done = [error, aDone] {
        if (aDone)
            aDone(*error);
    };
    return worker.post(std::move(work), std::move(done));
}

bool DataSyncThread::sync(std::shared_ptr<const int> aDescriptor, AfterSync aThen, Done aDone) {
    if (!aDescriptor)
        return false;
    auto error = std::make_shared<std::string>();
    auto work = [aDescriptor, aThen, error] {
        beforeSync.run();
        // A failed sync skips aThen, and errno becomes the error text.
        if (::fdatasync(*aDescriptor) != 0)
            *error = Util::translateError(errno);
        else if (aThen)
            *error = aThen();
    };
    auto done = [error, aDone] { aDone(*error); };
    return worker.post(std::move(work), std::move(done));
}
