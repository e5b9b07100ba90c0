#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Holds the threads that pass it (a worker's job, through a test hook) until
// the test opens it, and lets the test wait until a number of them arrived.
class ThreadGate {
public:
    static constexpr std::chrono::seconds WAIT_LIMIT{10};

    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    // How many passed or wait now; never blocks (for a loop that must run
    // meanwhile).
    int arrivals() {
        std::lock_guard<std::mutex> lock(mutex);
        return arrived;
    }
    bool waitArrived(int aCount) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, WAIT_LIMIT, [&] { return arrived >= aCount; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    bool open = false;
};
