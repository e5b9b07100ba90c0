#include "support/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

const std::chrono::milliseconds DEFAULT_GRACE(5000);

void closePipe(int (&fds)[2]) {
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace

ChildProcess::ChildProcess(std::vector<std::string> words, std::vector<std::string> environment) {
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
    std::vector<char*> envp;
    for (std::string& variable : environment)
        envp.push_back(&variable[0]);
    envp.push_back(nullptr);
    char** childEnvironment = environment.empty() ? environ : envp.data();
    child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(in[0], STDIN_FILENO);
        ::execve(argv[0], argv.data(), childEnvironment);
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
    waitForExit(Clock::now() + grace);
}

bool ChildProcess::writeLine(const std::string& line) {
    return writeInput(line + "\n");
}

bool ChildProcess::writeInput(const std::string& bytes) {
    if (inFd < 0)
        return false;
    // A child that has gone would raise SIGPIPE in the whole test program:
    // blocked on this thread for the write, and a pending one taken back.
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(inFd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        done += static_cast<size_t>(wrote);
    }
    if (done < bytes.size()) {
        const timespec none = {0, 0};
        ::sigtimedwait(&pipeSignal, nullptr, &none);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return done == bytes.size();
}

void ChildProcess::signal(int number) {
    if (child > 0)
        ::kill(child, number);
}

int ChildProcess::waitForExit(Clock::time_point deadline) {
    if (child <= 0)
        return -1;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            child = -1;
            return -1;
        }
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);
    }
    child = -1;
    return status;
}

std::string ChildProcess::restOfOutput(Clock::time_point deadline) {
    while (readSome(deadline)) {
    }
    std::string rest;
    rest.swap(pending);
    return rest;
}

std::vector<std::string> ChildProcess::environmentWith(const std::string& name, const std::string& value) {
    const std::string prefix = name + "=";
    std::vector<std::string> result;
    for (char** variable = environ; *variable; ++variable)
        if (std::strncmp(*variable, prefix.c_str(), prefix.size()) != 0)
            result.emplace_back(*variable);
    result.push_back(prefix + value);
    return result;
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
