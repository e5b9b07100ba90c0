#include "netcore/LookupThread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>

#include "netcore/Poller.h"

struct LookupThread::Shared {
    struct Job {
        Id id;
        std::function<void()> work;
        std::function<void()> done;
    };

    std::mutex mutex;
    std::condition_variable wake;     // jobs queued, or closing
    std::condition_variable finished; // the thread has ended
    // Everything below is guarded by mutex.
    std::deque<Job> queue;
    std::set<Id> live; // posted, neither delivered nor cancelled
    Poller* loop;      // null once the owner is gone
    Id nextId = 1;
    bool threadEnded = false;
};

// Brings a finished job's done to the loop thread. The owner may have
// cancelled the job, or gone, since the result was posted.
class LookupThread::Delivery : public Poller::Task {
public:
    Delivery(std::shared_ptr<Shared> aShared, Id aId, std::function<void()> aDone)
        : shared(std::move(aShared)), id(aId), done(std::move(aDone)) {}

    void run() override {
        bool wanted;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            wanted = shared->loop && shared->live.erase(id) == 1;
        }
        if (wanted)
            done();
    }

private:
    std::shared_ptr<Shared> shared;
    Id id;
    std::function<void()> done;
};

LookupThread::LookupThread(Poller& loop) : shared(std::make_shared<Shared>()) {
    shared->loop = &loop;
}

LookupThread::~LookupThread() {
    std::deque<Shared::Job> dropped;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->loop = nullptr;
        shared->live.clear();
        dropped.swap(shared->queue);
    }
    shared->wake.notify_all();
    if (!thread.joinable())
        return;
    bool ended;
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        ended = shared->finished.wait_for(lock, std::chrono::milliseconds(JOIN_WAIT_MSEC),
                                          [this] { return shared->threadEnded; });
    }
    if (ended)
        thread.join();
    else
        thread.detach(); // blocked in a look-up; it ends on its own afterwards
}

bool LookupThread::startThread() {
    if (thread.joinable())
        return true;
    try {
        thread = std::thread(&LookupThread::serve, shared);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

LookupThread::Id LookupThread::post(std::function<void()> work, std::function<void()> done) {
    if (!startThread())
        return 0;
    Id id;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        id = shared->nextId++;
        shared->live.insert(id);
        shared->queue.push_back(Shared::Job{id, std::move(work), std::move(done)});
    }
    shared->wake.notify_one();
    return id;
}

void LookupThread::cancel(Id id) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->live.erase(id);
}

size_t LookupThread::pending() const {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->live.size();
}

// The look-up thread. A job cancelled before its turn is skipped; the
// result of one finished after the owner went is dropped here.
void LookupThread::serve(std::shared_ptr<Shared> shared) {
    std::unique_lock<std::mutex> lock(shared->mutex);
    while (true) {
        shared->wake.wait(lock, [&] { return !shared->loop || !shared->queue.empty(); });
        if (!shared->loop)
            break;
        Shared::Job job = std::move(shared->queue.front());
        shared->queue.pop_front();
        if (shared->live.count(job.id) == 0)
            continue;
        lock.unlock();
        try {
            job.work();
        } catch (...) {
            // A look-up that throws has found nothing; done reads no result.
        }
        lock.lock();
        if (!shared->loop)
            break;
        // Posted under the lock: the owner cannot let the loop go meanwhile.
        shared->loop->addTask(new Delivery(shared, job.id, std::move(job.done)));
    }
    shared->threadEnded = true;
    shared->finished.notify_all();
}
