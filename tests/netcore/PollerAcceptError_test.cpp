/*
 * Checks, in a forked child, that a listener whose accept fails with EMFILE refuses the waiting
 * connection, logs that it keeps listening, and accepts the next connection once descriptors are
 * free. runChild sets up the listener, a peer socket, a 5 ms driving timer and a 20 s deadline,
 * then lowers the descriptor limit and fills it before the peer connects. Scenario::step moves
 * through its states on each tick, and its result becomes the exit status the parent test checks.
 */
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netcore/NetTestSupport.h"

using namespace nettest;

namespace {

// Exit codes of the child; the parent's failure message maps 1, 2 and 3 to these.
enum ChildResult {
    ACCEPTED_AFTER_ERROR = 0,
    SETUP_FAILED = 1,
    DEADLINE_PASSED = 2,
    LOOP_ENDED = 3,
};

// Starts a nonblocking loopback connect; EINPROGRESS counts as started. Returns -1 if the socket
// cannot be made or the connect fails outright.
int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(LOOPBACK);
    sin.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs in a forked child, since it exhausts the process's descriptors:
// a connection arrives while no descriptor is free, the accept fails with
// EMFILE and the waiting connection is refused at once (closed) instead of
// stalling the listener; then descriptors are freed and the same listener
// must accept the next connection without the loop having ended.
struct Scenario {
    // States only move forward, one check per timer tick; DONE ignores all further ticks.
    enum State { WAIT_ERROR, WAIT_REFUSED, WAIT_ACCEPT, DONE } state = WAIT_ERROR;
    Poller poller;
    RecordingClient server{&poller};
    // Read end of the pipe that stderr goes to; it is nonblocking, so the read loop in step stops
    // once the pipe is empty.
    int errRead = -1;
    std::string printed;
    std::vector<int> hogs;
    int peer = -1;
    int second = -1;
    uint16_t port = 0;
    // Stays LOOP_ENDED unless step or the deadline sets it, so a loop that returns on its own
    // reports 3.
    int result = LOOP_ENDED;

    static void drive(evutil_socket_t, short, void* arg) { static_cast<Scenario*>(arg)->step(); }
    static void deadline(evutil_socket_t, short, void* arg) {
        auto* s = static_cast<Scenario*>(arg);
        s->result = DEADLINE_PASSED;
        s->poller.Break();
    }

    void step() {
        if (state == WAIT_ERROR) {
            char buffer[256];
            ssize_t got;
            while ((got = ::read(errRead, buffer, sizeof(buffer))) > 0)
                printed.append(buffer, static_cast<size_t>(got));
            // The line says what happens: the loop goes on, so it must not
            // announce a shutdown.
            if (printed.find("Got an error 24 (") != std::string::npos &&
                printed.find(") on the listener. The waiting connection is refused; still "
                             "listening.\n") != std::string::npos &&
                printed.find("Shutting down") == std::string::npos)
                state = WAIT_REFUSED;
        } else if (state == WAIT_REFUSED) {
            char byte;
            // A 0 or a hard error means the refused connection was closed; EAGAIN means it is
            // still open, so the next tick checks again.
            const ssize_t got = ::recv(peer, &byte, 1, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                // Closing the hogs frees descriptors, so the listener's next accept can succeed.
                for (int fd : hogs)
                    ::close(fd);
                hogs.clear();
                second = connectTo(port);
                state = second >= 0 ? WAIT_ACCEPT : DONE;
                if (second < 0) {
                    result = SETUP_FAILED;
                    poller.Break();
                }
            }
        } else if (state == WAIT_ACCEPT && server.accepted == 1) {
            state = DONE;
            result = ACCEPTED_AFTER_ERROR;
            poller.Break();
        }
    }
};

int runChild() {
    int errPipe[2];
    if (::pipe2(errPipe, O_NONBLOCK) != 0 || ::dup2(errPipe[1], STDERR_FILENO) < 0)
        return SETUP_FAILED;
    Scenario scenario;
    scenario.errRead = errPipe[0];
    uint16_t port = scenario.server.listen();
    scenario.port = port;
    int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    scenario.peer = peer;
    event* driver = scenario.poller.timerAdd(timeval{0, 5000}, &Scenario::drive, &scenario);
    event* limit = scenario.poller.timeoutAdd(timeval{20, 0}, &Scenario::deadline, &scenario);
    if (port == 0 || peer < 0 || !driver || !limit)
        return SETUP_FAILED;

    // Few descriptors above the ones in use, then take every one of them.
    int probe = ::open("/dev/null", O_RDONLY);
    // The limit is the lowest free descriptor plus 8: if /dev/null opened as 7, descriptors 0 to
    // 14 are allowed.
    rlimit low{static_cast<rlim_t>(probe + 8), static_cast<rlim_t>(probe + 8)};
    ::close(probe);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
        return SETUP_FAILED;
    int fd;
    // dup takes every free descriptor until it fails at the limit, so the listener's accept meets
    // EMFILE as well.
    while ((fd = ::dup(peer)) >= 0)
        scenario.hogs.push_back(fd);

    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(LOOPBACK);
    sin.sin_port = htons(port);
    // peer was created before the limit, so this connect needs no new descriptor.
    if (::connect(peer, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 && errno != EINPROGRESS)
        return SETUP_FAILED;
    scenario.poller.Run();
    return scenario.result;
}

} // namespace

TEST(PollerAcceptErrorTest, RunningOutOfDescriptorsRefusesTheWaitingConnectionAndKeepsListening) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(runChild());

    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t done = 0;
    // Waits up to 60 s, beyond the child's own 20 s deadline, so only a child stuck outside its
    // loop gets killed.
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // poll interval
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "child did not finish";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "child died with signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), ACCEPTED_AFTER_ERROR)
        << "1 setup failed, 2 deadline passed (nothing refused or accepted), 3 the loop ended";
}
