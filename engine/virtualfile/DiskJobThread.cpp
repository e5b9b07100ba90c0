#include "virtualfile/DiskJobThread.h"

#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "netcore/Poller.h"

struct DiskJobThread::Shared {
    struct Job {
        std::function<void()> work;
        std::function<void()> done;
        uint64_t bytes;
    };

    explicit Shared(Poller& aLoop, uint64_t aByteLimit) : loop(&aLoop), byteLimit(aByteLimit) {}

    std::mutex mutex;
    std::condition_variable wake;    // a job queued, or closing
    std::condition_variable settled; // a job has run
    // Everything below is guarded by mutex.
    std::deque<Job> queue;
    Poller* loop; // null once the owner is gone: dones are dropped
    const uint64_t byteLimit;
    uint64_t queuedBytes = 0;
    bool running = false;  // a job's work is under way
    bool idle = false;     // the job thread waits for a job
    size_t undelivered = 0; // posted, done not yet run or dropped
    bool closing = false;
};

// Brings a finished job's done to the loop thread, unless the owner went
// meanwhile.
class DiskJobThread::Delivery : public Poller::Task {
public:
    Delivery(std::shared_ptr<Shared> aShared, std::function<void()> aDone)
        : shared(std::move(aShared)), done(std::move(aDone)) {}

    void run() override {
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (!shared->loop)
                return;
            --shared->undelivered;
        }
        if (done)
            done();
    }

private:
    std::shared_ptr<Shared> shared;
    std::function<void()> done;
};

DiskJobThread::DiskJobThread(Poller& aLoop, uint64_t aByteLimit)
    : shared(std::make_shared<Shared>(aLoop, aByteLimit)) {}

DiskJobThread::~DiskJobThread() {
    waitIdle();
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->closing = true;
        shared->loop = nullptr;
    }
    shared->wake.notify_all();
    if (thread.joinable())
        thread.join();
}

bool DiskJobThread::startThread() {
    if (thread.joinable())
        return true;
    try {
        thread = std::thread(&DiskJobThread::serve, shared);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool DiskJobThread::post(std::function<void()> aWork, std::function<void()> aDone, uint64_t aBytes) {
    if (!startThread())
        return false;
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        if (shared->byteLimit > 0)
            shared->settled.wait(lock, [this] { return shared->queuedBytes <= shared->byteLimit; });
        shared->queuedBytes += aBytes;
        ++shared->undelivered;
        shared->queue.push_back(Shared::Job{std::move(aWork), std::move(aDone), aBytes});
        // A busy job thread finds the job when it looks next: a wake-up
        // costs the loop a system call, and often its processor.
        if (!shared->idle)
            return true;
    }
    shared->wake.notify_one();
    return true;
}

void DiskJobThread::waitIdle() {
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->settled.wait(lock, [this] { return shared->queue.empty() && !shared->running; });
}

uint64_t DiskJobThread::queuedBytes() const {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->queuedBytes;
}

void DiskJobThread::waitUntil(const std::function<bool()>& aCondition) {
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->settled.wait(lock, [&] { return aCondition() || (shared->queue.empty() && !shared->running); });
}

size_t DiskJobThread::pending() const {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->undelivered;
}

// The job thread: every queued job runs, in the order posted.
void DiskJobThread::serve(std::shared_ptr<Shared> aShared) {
    std::unique_lock<std::mutex> lock(aShared->mutex);
    for (;;) {
        aShared->idle = true;
        aShared->wake.wait(lock, [&] { return aShared->closing || !aShared->queue.empty(); });
        aShared->idle = false;
        if (aShared->queue.empty())
            break;
        Shared::Job job = std::move(aShared->queue.front());
        aShared->queue.pop_front();
        aShared->running = true;
        lock.unlock();
        try {
            job.work();
        } catch (...) {
            // A job reports its own failures through what it captured.
        }
        lock.lock();
        aShared->running = false;
        aShared->queuedBytes -= job.bytes;
        // Posted under the lock: the owner cannot let the loop go meanwhile.
        // A job without a done does not wake the loop.
        if (aShared->loop && job.done)
            aShared->loop->addTask(new Delivery(aShared, std::move(job.done)));
        else
            --aShared->undelivered;
        aShared->settled.notify_all();
    }
}

std::shared_ptr<const int> DiskJobThread::shareDescriptor(int aDescriptor) {
    const int duplicate = ::fcntl(aDescriptor, F_DUPFD_CLOEXEC, 0);
    if (duplicate == -1)
        return nullptr;
    return std::shared_ptr<const int>(new int(duplicate), [](const int* aFd) {
        ::close(*aFd);
        delete aFd;
    });
}
