#pragma once

// What the connection fuzz programs share: their entry (feed), cutting an
// input into reads at points the input chooses, running a Poller one pass
// at a time until the engine has nothing left to do, feeding a connection
// through one end of a socket pair over 127.0.0.1 (nothing leaves the
// process), a port checker that checks nothing, and a private HOME.
//
// Input layout of the connection programs: the first byte chooses the read
// sizes (ReadSizes), the second one carries the program's switches, the
// rest is what the peer sends (Input, feed).

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/event.h>

#include "Settings.h"
#include "Util.h"
#include "clients/hub/PortCheckerInterface.h"
#include "netcore/ClientBase.h"
#include "netcore/Poller.h"
#include "netcore/TCPBufferedSocket.h"

namespace fuzz {

// A failure the sanitizers cannot see (a connection that never closes, a
// loop that never settles): report it and stop, so the input is kept.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

// Loop passes a program allows before it calls the engine stuck.
const int MAX_PASSES = 10000;
// How long a peer's close may wait for the loop's timers.
const std::chrono::seconds TIMER_WAIT{2};

// The read sizes an input asks for. The seed's low two bits choose the
// largest read (16, 128 or 1024 bytes, or all at once); the rest seeds the
// sizes below it.
class ReadSizes {
public:
    explicit ReadSizes(uint8_t seed) : state(0x9e3779b9u ^ (seed * 0x01000193u)) {
        static const size_t LARGEST[] = {16, 128, 1024, 0};
        largest = LARGEST[seed & 3];
    }

    size_t next(size_t left) {
        if (largest == 0)
            return left;
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const size_t size = 1 + state % largest;
        return size < left ? size : left;
    }

private:
    uint32_t state;
    size_t largest;
};

// One input of a connection program, split as the layout above says.
struct Input {
    static const size_t HEADER = 2;

    Input(const uint8_t* input, size_t size)
        : sizes(input[0]), switches(input[1]), body(input + HEADER), bodySize(size - HEADER) {}

    ReadSizes sizes;
    uint8_t switches;
    const uint8_t* body; // what the peer sends
    size_t bodySize;
};

// A connection program's entry: an input too short for the header is
// passed over. The World (the engine's objects every run shares) is made
// for the first input and serves all the others; it is never destroyed,
// since the engine's singletons keep pointers into it until the process
// ends.
template <class World>
int feed(const uint8_t* input, size_t size, void (*run)(World& world, Input& input)) {
    if (size < Input::HEADER)
        return 0;
    static World* world = new World();
    Input split(input, size);
    run(*world, split);
    return 0;
}

// One pass of the loop: whatever is ready runs, nothing waits. The fuzz
// loops have one priority level, so the pass's exit event cannot starve
// the connection's events.
inline void runOnce(Poller& poller) {
    poller.Exit();
    poller.Run();
}

inline bool hasActiveEvents(Poller& poller) {
    return event_base_get_num_events(poller.getBase(), EVENT_BASE_COUNT_ACTIVE) > 0;
}

// Runs passes until no event is active and `pending` (input the engine
// would still read; asked before every pass) no longer holds.
inline void settle(Poller& poller, const std::function<bool()>& pending) {
    for (int pass = 0; pass < MAX_PASSES; ++pass) {
        if (!pending() && !hasActiveEvents(poller))
            return;
        runOnce(poller);
    }
    fail("the loop does not settle");
}

inline bool readable(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN);
}

// Reads and drops whatever the engine wrote to the peer's end.
inline void drain(int fd) {
    char buffer[65536];
    while (::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
    }
}

// A connected pair of TCP sockets over 127.0.0.1: the client-to-client
// side counts its peers by IPv4 address, so a Unix socketpair would be
// declined. The peer's end closes with a reset, leaving no TIME_WAIT behind
// across many runs. False when the pair cannot be made.
inline bool loopbackPairOnce(int fds[2]) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bool ok = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    const int peer = ok ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    ok = ok && peer >= 0 && ::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    const int engine = ok ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (listener >= 0)
        ::close(listener);
    if (!ok || engine < 0) {
        if (peer >= 0)
            ::close(peer);
        return false;
    }
    const linger reset = {1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    fds[0] = engine;
    fds[1] = peer;
    return true;
}

// libFuzzer's periodic alarm (its time-out watch) can interrupt the
// blocking connect or accept; the pair is then made afresh. Only a failure
// that repeats ends the run.
inline bool loopbackPair(int fds[2]) {
    const int attempts = 5;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (loopbackPairOnce(fds))
            return true;
        std::fprintf(stderr, "fuzz: loopback socket pair, attempt %d: %s\n", attempt + 1, std::strerror(errno));
    }
    return false;
}

// A stream connection of the client fed through a socket pair: the engine's
// end becomes the client's connection as an accepted one would, the other
// end is the peer. What the engine writes is read and dropped.
class StreamPeer {
public:
    // connection: the client's connection of this peer, null once deleted.
    StreamPeer(Poller& aPoller, ClientBase& client, std::function<TCPBufferedSocket*()> aConnection)
        : poller(aPoller), connection(std::move(aConnection)) {
        int fds[2];
        if (!loopbackPair(fds))
            fail("loopback socket pair");
        engineFd = fds[0];
        peerFd = fds[1];
        if (!poller.AddConnection(engineFd, &client))
            fail("the client declined the connection");
        settle();
    }

    ~StreamPeer() { close(); }

    // Sends the bytes in reads of the sizes asked for, letting the engine
    // handle each before the next; stops once the engine no longer reads.
    void send(const uint8_t* data, size_t size, ReadSizes& sizes) {
        size_t offset = 0;
        while (offset < size && alive() && reading()) {
            const size_t part = sizes.next(size - offset);
            if (!write(data + offset, part))
                return;
            offset += part;
            settle();
        }
    }

    // The connection still exists.
    bool alive() const { return connection() != nullptr; }
    // The connection still takes input: it exists and is not closing.
    bool reading() const {
        TCPBufferedSocket* current = connection();
        return current && !current->isForDel();
    }

    // The connection's pending time-out, if any, fires as its timer would.
    void timeOut() {
        TCPBufferedSocket* current = connection();
        if (!current || !current->hasTimeout())
            return;
        current->timeoutOccurred();
        settle();
    }

    // Passes until no event is active and the engine's end holds nothing
    // the connection would still read. A connection that holds its reads
    // (an answer is still leaving) leaves the peer's bytes in the socket
    // until a timer of its own lets the answer go on: nothing to wait for.
    void settle() {
        fuzz::settle(poller, [this] {
            drain(peerFd);
            TCPBufferedSocket* current = connection();
            return reading() && current->readsInput() && readable(engineFd);
        });
    }

    // The peer goes away; the engine must delete the connection.
    void close() {
        if (peerFd < 0)
            return;
        drain(peerFd);
        ::close(peerFd);
        peerFd = -1;
        for (int pass = 0; pass < MAX_PASSES && alive(); ++pass)
            runOnce(poller);
        // A connection reads nothing while its answer is out: one whose
        // throttled upload waits for credit sees the peer gone at its next
        // send, once that wait (a tenth of a second) is over.
        const auto deadline = std::chrono::steady_clock::now() + TIMER_WAIT;
        while (alive() && std::chrono::steady_clock::now() < deadline)
            event_base_loop(poller.getBase(), EVLOOP_ONCE);
        if (alive())
            fail("the connection outlives its peer");
        // Clean-up the deletion queued.
        for (int pass = 0; pass < MAX_PASSES && hasActiveEvents(poller); ++pass)
            runOnce(poller);
    }

private:
    bool write(const uint8_t* data, size_t size) {
        size_t done = 0;
        for (int tries = 0; done < size && tries < MAX_PASSES; ++tries) {
            const ssize_t sent = ::send(peerFd, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) {
                done += static_cast<size_t>(sent);
                continue;
            }
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return false; // the engine closed its end
            if (!alive() || !reading())
                return false;
            runOnce(poller);
        }
        return done == size;
    }

    Poller& poller;
    std::function<TCPBufferedSocket*()> connection;
    int engineFd = -1;
    int peerFd = -1;
};

// The port checker as the hub and UDP clients see it: it takes what they
// hand on and checks nothing.
class PortCheckerStandIn : public ClientBase, public PortCheckerInterface {
public:
    PortCheckerStandIn() : ClientBase("PortChecker") {}
    void Start() override {}
    void Stop() override {}
    void setExternalIp(const std::string& ip) override { seen += ip.size(); }
    void checkTcpPort(uint16_t) override {}
    void checkUdpPort(uint16_t) override {}
    void returnedUdpData(const std::string& data) override { seen += data.size(); }
    size_t seen = 0;
};

// A HOME of the program's own (the engine keeps its files there), removed
// at exit. The settings file lies in a folder that does not exist, so the
// many saves a hub login makes fail at once instead of syncing a disk.
class PrivateHome {
public:
    PrivateHome() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmo-fuzz-XXXXXX";
        if (!::mkdtemp(&pattern[0]))
            fail("mkdtemp");
        path = pattern + "/";
        ::setenv("HOME", path.c_str(), 1);
        Util::initialize();
        Settings::instance()->setConfigFile(path + "missing/conf.xml");
        folder() = path;
        std::atexit(&PrivateHome::remove);
    }

    const std::string& dir() const { return path; }

    std::string writeFile(const std::string& name, const std::string& content) const {
        const std::string file = path + name;
        FILE* out = std::fopen(file.c_str(), "wb");
        if (!out)
            fail("cannot write a file in the private HOME");
        std::fwrite(content.data(), 1, content.size(), out);
        std::fclose(out);
        return file;
    }

private:
    static std::string& folder() {
        static std::string made;
        return made;
    }
    static int removeEntry(const char* entry, const struct stat*, int, struct FTW*) {
        return ::remove(entry);
    }
    static void remove() {
        if (!folder().empty())
            ::nftw(folder().c_str(), &PrivateHome::removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

    std::string path;
};

} // namespace fuzz
