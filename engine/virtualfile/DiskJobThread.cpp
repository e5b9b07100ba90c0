#include "virtualfile/DiskJobThread.h"

#include <fcntl.h>
#include <unistd.h>

#include "netcore/Poller.h"

struct DiskJobThread::Shared {
    struct Job {
        Work work;
        Done done;
        uint64_t bytes;
    };

    explicit Shared(Poller& aLoop) : loop(&aLoop) {}

    std::mutex mutex;
    std::condition_variable wake; // a job queued, or closing
    std::condition_variable ran;  // a job's work has run
    // Everything below is guarded by mutex.
    std::deque<Job> queue;
    // Dones of jobs whose work has run, in order, not yet handed to the loop.
    std::deque<Done> finished;
    Poller* loop; // null once the owner is gone
    uint64_t queuedBytes = 0;
    size_t undelivered = 0;        // posted, done not yet run
    bool running = false;          // a job's work is under way
    bool idle = false;             // the job thread waits for a job
    bool deliveryPosted = false;   // a Delivery is on its way to the loop
    bool closing = false;
};

// Brings finished jobs' dones to the loop thread, unless the owner went
// meanwhile (it then ran them itself while draining).
class DiskJobThread::Delivery : public Poller::Task {
public:
    explicit Delivery(std::shared_ptr<Shared> aShared) : shared(std::move(aShared)) {}

    void run() override {
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->deliveryPosted = false;
            if (!shared->loop)
                return;
        }
        deliver(shared);
    }

private:
    std::shared_ptr<Shared> shared;
};

DiskJobThread::DiskJobThread(Poller& aLoop) : shared(std::make_shared<Shared>(aLoop)) {
    thread = std::thread(&DiskJobThread::serve, shared);
}

DiskJobThread::~DiskJobThread() {
    drain();
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->closing = true;
        shared->loop = nullptr;
    }
    shared->wake.notify_all();
    if (thread.joinable())
        thread.join();
}

void DiskJobThread::post(Work aWork, Done aDone, uint64_t aBytes) {
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->queuedBytes += aBytes;
        ++shared->undelivered;
        shared->queue.push_back(Shared::Job{std::move(aWork), std::move(aDone), aBytes});
        // A busy job thread finds the job when it looks next: a wake-up
        // costs the loop a system call, and often its processor.
        if (!shared->idle)
            return;
    }
    shared->wake.notify_one();
}

uint64_t DiskJobThread::queuedBytes() const {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->queuedBytes;
}

size_t DiskJobThread::pending() const {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->undelivered;
}

void DiskJobThread::drain() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(shared->mutex);
            if (shared->undelivered == 0)
                return;
            shared->ran.wait(lock, [this] {
                return !shared->finished.empty() || (shared->queue.empty() && !shared->running);
            });
        }
        deliver(shared);
    }
}

bool DiskJobThread::deliver(const std::shared_ptr<Shared>& aShared) {
    std::deque<Done> dones;
    {
        std::lock_guard<std::mutex> lock(aShared->mutex);
        dones.swap(aShared->finished);
    }
    for (Done& done : dones) {
        {
            std::lock_guard<std::mutex> lock(aShared->mutex);
            --aShared->undelivered;
        }
        if (done)
            done();
    }
    return !dones.empty();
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
        job.work();
        job.work = nullptr; // what it captured (buffers, descriptors) goes here, not on the loop
        lock.lock();
        aShared->running = false;
        aShared->queuedBytes -= job.bytes;
        aShared->finished.push_back(std::move(job.done));
        // One delivery carries every done finished until it runs. Posted
        // under the lock: the owner cannot let the loop go meanwhile.
        if (aShared->loop && !aShared->deliveryPosted) {
            aShared->deliveryPosted = true;
            aShared->loop->addTask(new Delivery(aShared));
        }
        aShared->ran.notify_all();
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
