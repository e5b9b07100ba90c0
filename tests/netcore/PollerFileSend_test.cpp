#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <event2/event.h>
#include <gtest/gtest.h>

#include "netcore/NetTestSupport.h"
#include "support/LoopRunner.h"
#include "support/TempDir.h"

using namespace nettest;

namespace {

// The socket whose next send from a file is refused once; -1 for none.
std::atomic<int> refuseNextFileSendTo{-1};

} // namespace

// libevent sends file ranges through this name; the test program's own
// definition comes first. It passes every send to the kernel, except one
// that a test asks to be refused with EAGAIN while the socket has room: what
// a send meets when the socket was full at the send and the peer read before
// the loop looked at the socket again.
extern "C" ssize_t sendfile(int out, int in, off_t* offset, size_t count) {
    int armed = out;
    if (refuseNextFileSendTo.compare_exchange_strong(armed, -1)) {
        errno = EAGAIN;
        return -1;
    }
    return ::syscall(SYS_sendfile, out, in, offset, count);
}

namespace {

const int SOCKET_BUFFER = 64 * 1024;
const int CONNECTION_LEVEL = 1; // the default level of a loop with two
const int FILLER_LEVEL = 0;     // runs before the connection in the same pass

// Stands between the loop finding a socket writable and the connection's
// send: an event on the same socket at a level that runs first. It writes
// until the kernel refuses more, then shrinks the send buffer far below
// what is queued, so no acknowledgement still on its way can make room
// again before the connection's own write. That write then meets a full
// socket right after the loop was told it had room.
class SocketFiller {
public:
    SocketFiller(Poller& poller, int aFd) : fd(aFd) {
        ev.reset(event_new(poller.getBase(), fd, EV_WRITE, &SocketFiller::fill, this));
        event_priority_set(ev.get(), FILLER_LEVEL);
        event_add(ev.get(), nullptr);
    }

    std::string sent;
    bool ran = false;

private:
    static void fill(evutil_socket_t, short, void* arg) {
        auto* self = static_cast<SocketFiller*>(arg);
        const std::string block(4096, '#');
        ssize_t put;
        while ((put = ::send(self->fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0)
            self->sent.append(block, 0, static_cast<size_t>(put));
        const int smallest = 1; // the kernel raises it to its minimum
        ::setsockopt(self->fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof(smallest));
        self->ran = true;
    }

    int fd;
    EventPtr ev;
};

// Takes whatever has arrived; true once the sender has closed.
bool takeArrived(int fd, std::string& received) {
    char buffer[65536];
    while (true) {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got <= 0)
            return got == 0;
        received.append(buffer, static_cast<size_t>(got));
    }
}

bool hasActiveEvents(Poller& poller) {
    return event_base_get_num_events(poller.getBase(), EVENT_BASE_COUNT_ACTIVE) > 0;
}

} // namespace

// A file range is sent straight from the file; libevent reports a send that
// meets a full socket exactly as it reports a file with nothing left to
// send. Only the second ends the connection: the first waits for room, and
// the whole range arrives.
TEST(PollerFileSendTest, FileRangeWaitsOutAFullSocketAndEndsOnlyWhereTheFileIsCutShort) {
    const size_t size = 1024 * 1024 + 3;
    const std::string bytes = patternBytes(size);
    struct Case {
        const char* what;
        bool socketFullAtTheSend;
        size_t cutTo; // the file's length once the range is queued
        bool ends;
    };
    const Case cases[] = {
        {"socket full at the send", true, size, false},
        {"file cut short under its range", false, size / 2, true},
        {"socket full, then the file cut short", true, size / 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Poller poller;
        ASSERT_TRUE(poller.SetPriorityCount(2));
        RecordingClient server(&poller);
        const uint16_t port = server.listen();
        ASSERT_NE(port, 0);
        BlockingPeer peer(port);
        ASSERT_TRUE(peer.connected);
        ASSERT_TRUE(pumpUntil(poller, [&] { return server.last != nullptr; }));
        RecordingConnection* connection = server.last;
        ASSERT_EQ(bufferevent_get_priority(connection->getBufferEvent()), CONNECTION_LEVEL);
        // Small buffers keep what the filler writes small.
        ::setsockopt(connection->FD(), SOL_SOCKET, SO_SNDBUF, &SOCKET_BUFFER, sizeof(SOCKET_BUFFER));
        ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &SOCKET_BUFFER, sizeof(SOCKET_BUFFER));

        TempDir dir;
        const std::string path = dir.path() + "range";
        std::ofstream(path, std::ios::binary) << bytes;
        const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(file, 0);
        EXPECT_EQ(connection->WriteFileRange(file, 0, size), static_cast<long>(size));
        ::close(file);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.cutTo)), 0);

        // Nothing has run since the range was queued. With the filler, the
        // pass that finds the socket writable runs the filler, then the
        // connection's send; the loop runs until both are done, before the
        // peer reads a byte.
        std::unique_ptr<SocketFiller> filler;
        if (c.socketFullAtTheSend)
            filler = std::make_unique<SocketFiller>(poller, connection->FD());
        ASSERT_TRUE(pumpUntil(poller, [&] { return (!filler || filler->ran) && !hasActiveEvents(poller); }));

        const std::string expected = (filler ? filler->sent : std::string()) + bytes.substr(0, c.cutTo);
        std::string received;
        bool closed = false;
        EXPECT_TRUE(pumpUntil(poller, [&] {
            closed = takeArrived(peer.fd, received) || closed;
            return closed || (!c.ends && received.size() >= expected.size());
        }));
        EXPECT_EQ(received.size(), expected.size());
        EXPECT_TRUE(received == expected) << "bytes differ";
        EXPECT_EQ(closed, c.ends);
        EXPECT_EQ(server.deleted.size(), c.ends ? 1u : 0u);
        if (c.ends && !server.deleted.empty()) {
            EXPECT_EQ(server.deleted[0].reason, "Disconnect");
        }
    }
}

// The peer reads on while the loop works: a send from a file may be refused
// for a full socket that has room again by the time the loop looks. The
// connection must wait for room, not end, and the whole range arrives.
TEST(PollerFileSendTest, FileRangeRefusedForAFullSocketThatHasRoomAgainArrivesWhole) {
    const size_t size = 1024 * 1024 + 3;
    const std::string bytes = patternBytes(size);
    Poller poller;
    RecordingClient server(&poller);
    const uint16_t port = server.listen();
    ASSERT_NE(port, 0);
    BlockingPeer peer(port);
    ASSERT_TRUE(peer.connected);
    ASSERT_TRUE(pumpUntil(poller, [&] { return server.last != nullptr; }));
    RecordingConnection* connection = server.last;

    TempDir dir;
    const std::string path = dir.path() + "range";
    std::ofstream(path, std::ios::binary) << bytes;
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    refuseNextFileSendTo = connection->FD();
    EXPECT_EQ(connection->WriteFileRange(file, 0, size), static_cast<long>(size));
    ::close(file);
    ASSERT_TRUE(pumpUntil(poller, [&] { return refuseNextFileSendTo == -1 && !hasActiveEvents(poller); }));

    std::string received;
    bool closed = false;
    EXPECT_TRUE(pumpUntil(poller, [&] {
        closed = takeArrived(peer.fd, received) || closed;
        return closed || received.size() >= size;
    }));
    refuseNextFileSendTo = -1;
    EXPECT_EQ(received.size(), size);
    EXPECT_TRUE(received == bytes) << "bytes differ";
    EXPECT_FALSE(closed);
    EXPECT_TRUE(server.deleted.empty());
}
