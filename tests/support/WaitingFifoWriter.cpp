#include "support/WaitingFifoWriter.h"

#include <cerrno>
#include <chrono>
#include <fstream>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const int INTERRUPT = SIGUSR2;
const std::chrono::seconds WAIT_LIMIT{10};

// Runs on the writer's thread; its only work is to end the open.
void interrupted(int) {}

// The system call the thread sleeps in, as /proc shows it: its number, or
// "running" when it is not blocked.
std::string blockedIn(pid_t aThread) {
    std::ifstream syscallFile("/proc/self/task/" + std::to_string(aThread) + "/syscall");
    std::string call;
    syscallFile >> call;
    return call;
}

} // namespace

WaitingFifoWriter::WaitingFifoWriter(const std::string& aPath) : path(aPath) {
    made = ::mkfifo(path.c_str(), 0600) == 0;
    if (!made)
        return;
    // Without SA_RESTART: the interrupted open returns EINTR instead of
    // being started again.
    struct sigaction action {};
    action.sa_handler = interrupted;
    sigemptyset(&action.sa_mask);
    ::sigaction(INTERRUPT, &action, &previous);
    writer = std::thread([this] { write(); });
}

WaitingFifoWriter::~WaitingFifoWriter() {
    if (!made)
        return;
    stillWaiting();
    ::sigaction(INTERRUPT, &previous, nullptr);
}

void WaitingFifoWriter::write() {
    threadId = static_cast<pid_t>(::syscall(SYS_gettid));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    openError = fd < 0 ? errno : 0;
    if (fd >= 0)
        ::close(fd);
    ended = true;
}

bool WaitingFifoWriter::waiting() {
    if (!made)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    const std::string openCall = std::to_string(SYS_openat);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ended)
            return false;
        if (threadId != 0 && blockedIn(threadId) == openCall)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool WaitingFifoWriter::stillWaiting() {
    if (!writer.joinable())
        return false;
    // A signal sent before the thread entered its open would be lost on
    // it: sent again until the thread has ended.
    const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        ::pthread_kill(writer.native_handle(), INTERRUPT);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!ended) {
        // Never expected: a reader of our own lets the open end.
        const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer.join();
        if (reader >= 0)
            ::close(reader);
        return false;
    }
    writer.join();
    return openError == EINTR;
}
