#include "support/ChildProcess.h"

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::chrono::milliseconds DEFAULT_GRACE(5000);

void closePipe(int (&fds)[2]) {
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace

ChildProcess::ChildProcess(std::vector<std::string> words) {
    int out[2];
    int in[2];
    if (words.empty() || ::pipe2(out, O_CLOEXEC) != 0)
        return;
    if (::pipe2(in, O_CLOEXEC) != 0) {
        closePipe(out);
        return;
    }
    // Built before fork(): the child may only call async-signal-safe functions.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(in[0], STDIN_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    outFd = out[0];
    inFd = in[1];
}

ChildProcess::~ChildProcess() {
    stop(DEFAULT_GRACE);
    if (outFd >= 0)
        ::close(outFd);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (inFd >= 0) {
        ::close(inFd);
        inFd = -1;
    }
    if (child <= 0)
        return;
    const auto deadline = Clock::now() + grace;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);
    }
    child = -1;
}

bool ChildProcess::readLine(std::string& line, Clock::time_point deadline) {
    while (true) {
        const size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        if (!readSome(deadline))
            return false;
    }
}

bool ChildProcess::readSome(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || outFd < 0)
        return false;
    pollfd pfd{outFd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) != 1)
        return false;
    char chunk[4096];
    const ssize_t got = ::read(outFd, chunk, sizeof(chunk));
    if (got <= 0)
        return false;
    pending.append(chunk, static_cast<size_t>(got));
    return true;
}
