#pragma once

#include <functional>
#include <mutex>

// A function tests set to run on a worker thread before each job of one
// kind (to hold it, or to note when it happens). Set and cleared while no
// such job is queued; run on the worker thread.
class JobHook {
public:
    void set(std::function<void()> aHook) {
        std::lock_guard<std::mutex> lock(mutex);
        hook = std::move(aHook);
    }
    void run() {
        std::function<void()> current;
        {
            std::lock_guard<std::mutex> lock(mutex);
            current = hook;
        }
        if (current)
            current();
    }

private:
    std::mutex mutex;
    std::function<void()> hook;
};
