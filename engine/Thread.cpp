#include "Thread.h"

#include "ThreadException.h"

#include <cerrno>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

Thread::Thread() = default;

Thread::~Thread() {
    std::lock_guard<std::mutex> lock(handleMutex);
    if (hasHandle && !joining)
        pthread_detach(handle);
}

void Thread::start() {
    join();
    std::lock_guard<std::mutex> lock(handleMutex);
    if (pthread_create(&handle, nullptr, &Thread::starter, this) != 0)
        throw ThreadException("Unable to create thread");
    hasHandle = true;
}

void Thread::join() {
    std::unique_lock<std::mutex> lock(handleMutex);
    if (joining) {
        joined.wait(lock, [this] { return !joining; });
        return;
    }
    if (!hasHandle)
        return;
    // The thread cannot wait for its own end; its owner joins it later.
    if (pthread_equal(handle, pthread_self()))
        return;

    // pthread_join runs without the mutex so a second joiner can wait on
    // the condition instead of joining the same handle twice.
    joining = true;
    pthread_t toJoin = handle;
    lock.unlock();
    pthread_join(toJoin, nullptr);
    lock.lock();
    hasHandle = false;
    joining = false;
    joined.notify_all();
}

void Thread::setThreadPriority(Priority priority) {
    // Best effort: lowering the priority never fails for the process owner,
    // and a refused raise leaves the process as it was.
    setpriority(PRIO_PROCESS, 0, static_cast<int>(priority));
}

void Thread::lowerOwnPriority() {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && current < LOW)
        ::setpriority(PRIO_PROCESS, tid, LOW);
}

void* Thread::starter(void* thread) {
    static_cast<Thread*>(thread)->run();
    return nullptr;
}
