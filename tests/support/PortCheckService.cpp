#include "support/PortCheckService.h"

#include <chrono>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace portcheck_test {

namespace {

const char* const SERVICE_SCRIPT = VELMO_TEST_DATA_DIR "/../portcheck_service/portcheck_service.py";
const int START_MSEC = 20000;
const int EXIT_MSEC = 5000;

using Clock = std::chrono::steady_clock;

} // namespace

const char* const PortCheckService::PYTHON = "/usr/bin/python3";

bool PortCheckService::available() {
    return ::access(PYTHON, X_OK) == 0;
}

PortCheckService::PortCheckService(const std::vector<std::string>& args) {
    int out[2];
    int in[2];
    if (!available())
        return;
    if (::pipe2(out, O_CLOEXEC) != 0)
        return;
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    std::vector<std::string> words = {PYTHON, SERVICE_SCRIPT, "--max-lifetime", "300"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(in[0], STDIN_FILENO);
        ::execv(PYTHON, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    outFd = out[0];
    inFd = in[1];
    if (child < 0)
        return;
    std::string line;
    if (readLine(line, START_MSEC) && line.rfind("port ", 0) == 0)
        servicePort = static_cast<uint16_t>(std::stoi(line.substr(5)));
}

// Closing its input ends the service; a stuck one is killed.
PortCheckService::~PortCheckService() {
    if (inFd >= 0)
        ::close(inFd);
    if (child > 0) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(EXIT_MSEC);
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
    }
    if (outFd >= 0)
        ::close(outFd);
}

bool PortCheckService::readLine(std::string& line, int milliseconds) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (true) {
        const size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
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
    }
}

std::string PortCheckService::next(const std::string& prefix, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::string line;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !readLine(line, static_cast<int>(left)))
            return std::string();
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    }
}

} // namespace portcheck_test
