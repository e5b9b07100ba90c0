#include "support/WatchedCloses.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <set>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace watched_closes {
namespace {

std::mutex mutex;
std::atomic<bool> armed{false};

// A child forked while another thread held the mutex (the loop closing a
// socket while a test runs a program) would wait on it for ever at its
// first close() before exec. The fork waits for the mutex instead.
void lockForFork() { mutex.lock(); }
void unlockAfterFork() { mutex.unlock(); }
const int forkHandlers = ::pthread_atfork(&lockForFork, &unlockAfterFork, &unlockAfterFork);

struct State {
    // The epoll descriptors each number was added to and not deleted from.
    std::map<int, std::set<int>> givenToEpoll;
    std::vector<std::string> found;
};

// Made at the first call and never destroyed: descriptors are closed
// before this file's statics are made and after they would be gone.
State& state() {
    static State* const made = new State();
    return *made;
}

template <typename F> F real(const char* aName) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, aName));
}

std::string linkOf(int aFd) {
    const std::string path = "/proc/self/fd/" + std::to_string(aFd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof(target) - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

void noteChange(int aEpoll, int aOp, int aFd, int aResult) {
    std::lock_guard<std::mutex> lock(mutex);
    auto& givenToEpoll = state().givenToEpoll;
    if (aOp == EPOLL_CTL_DEL)
        givenToEpoll[aFd].erase(aEpoll); // whatever the kernel answered: epoll has been told
    else if (aResult == 0)
        givenToEpoll[aFd].insert(aEpoll);
}

// Called before the number is given up. A closed epoll descriptor takes
// its numbers with it.
void noteClose(int aFd) {
    const int savedErrno = errno;
    std::lock_guard<std::mutex> lock(mutex);
    auto& givenToEpoll = state().givenToEpoll;
    auto entry = givenToEpoll.find(aFd);
    if (entry != givenToEpoll.end() && !entry->second.empty() && armed.load())
        state().found.push_back("descriptor " + std::to_string(aFd) + " (" + linkOf(aFd) +
                                ") while epoll " + std::to_string(*entry->second.begin()) +
                                " had it");
    if (entry != givenToEpoll.end())
        givenToEpoll.erase(entry);
    for (auto& [fd, epolls] : givenToEpoll)
        epolls.erase(aFd);
    errno = savedErrno;
}

} // namespace

void arm() {
    std::lock_guard<std::mutex> lock(mutex);
    state().found.clear();
    armed = true;
}

std::vector<std::string> disarm() {
    std::lock_guard<std::mutex> lock(mutex);
    armed = false;
    std::vector<std::string> result;
    result.swap(state().found);
    return result;
}

} // namespace watched_closes

extern "C" int epoll_ctl(int aEpoll, int aOp, int aFd, struct epoll_event* aEvent) {
    static auto next =
        watched_closes::real<int (*)(int, int, int, struct epoll_event*)>("epoll_ctl");
    const int result = next(aEpoll, aOp, aFd, aEvent);
    const int savedErrno = errno;
    watched_closes::noteChange(aEpoll, aOp, aFd, result);
    errno = savedErrno;
    return result;
}

extern "C" int close(int aFd) {
    static auto next = watched_closes::real<int (*)(int)>("close");
    if (aFd >= 0)
        watched_closes::noteClose(aFd);
    return next(aFd);
}
