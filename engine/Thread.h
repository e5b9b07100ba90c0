#pragma once

#include <condition_variable>
#include <mutex>

#include <pthread.h>

// A joinable POSIX thread running the subclass's run().
//
// start() and the destructor are called by the owner only. join() may be
// called by two threads at once (the engine's loop thread is joined both by
// the thread quitting the engine and by the start-up thread waiting in
// exec): exactly one of them joins, the other waits until the thread has
// ended, and neither touches a handle after it was released.
class Thread {
public:
    // Scheduling priority as a nice value.
    enum Priority { NORMAL = 0, LOW = 1 };

    Thread();
    // A thread still running (started, never joined) is detached and keeps
    // running; its object must then outlive it.
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Joins any earlier thread of this object first. Throws ThreadException
    // "Unable to create thread" when the system refuses.
    void start();
    void join();

    // Sets the nice value through the system's process priority call for
    // the current process (setpriority(PRIO_PROCESS, 0, ...)). Note that
    // Linux applies this to the calling thread, and threads it starts later
    // inherit it; other running threads keep theirs.
    static void setThreadPriority(Priority priority);
    // Lowers the calling thread alone to LOW (on Linux a nice value belongs
    // to one thread), never the thread that started it; a thread that
    // already runs lower is left as it is.
    static void lowerOwnPriority();

protected:
    virtual void run() = 0;

private:
    static void* starter(void* thread);

    std::mutex handleMutex;
    std::condition_variable joined;
    pthread_t handle{};
    bool hasHandle = false; // a thread was created and nobody has joined it yet
    bool joining = false;   // some caller is inside pthread_join
};
