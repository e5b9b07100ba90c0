#include "virtualfile/DataSyncThread.h"

#include <cerrno>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "Util.h"

namespace {

std::mutex hookMutex;
std::function<void()> beforeSyncHook;

void runBeforeSyncHook() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = beforeSyncHook;
    }
    if (hook)
        hook();
}

} // namespace

DataSyncThread::DataSyncThread(Poller& aLoop) : worker(aLoop) {}

void DataSyncThread::setBeforeSyncHook(std::function<void()> aHook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    beforeSyncHook = std::move(aHook);
}

bool DataSyncThread::sync(int aDescriptor, Done aDone) {
    // The sync thread's own descriptor: it stays valid whatever the file's
    // owner does meanwhile, it syncs the same file, and it is closed with the
    // job also when the job is dropped unrun.
    const int duplicate = ::fcntl(aDescriptor, F_DUPFD_CLOEXEC, 0);
    if (duplicate == -1)
        return false;
    std::shared_ptr<int> own(new int(duplicate), [](int* aFd) {
        ::close(*aFd);
        delete aFd;
    });
    auto error = std::make_shared<int>(0);
    auto work = [own, error] {
        runBeforeSyncHook();
        if (::fdatasync(*own) != 0)
            *error = errno;
    };
    auto done = [error, aDone] { aDone(*error ? Util::translateError(*error) : std::string()); };
    return worker.post(std::move(work), std::move(done)) != 0;
}
