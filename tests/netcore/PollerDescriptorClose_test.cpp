#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "netcore/NetTestSupport.h"
#include "support/LoopRunner.h"
#include "support/WatchedCloses.h"

using namespace nettest;

namespace {

// A descriptor as it was when noted: its number and the file behind it.
class NotedDescriptor {
public:
    explicit NotedDescriptor(int aFd = -1) : fd(aFd), file(fileOf(aFd)) {}

    // The number names neither the noted file nor /dev/null, on which the
    // loop keeps a closed descriptor's number until epoll has dropped it.
    bool givenUp() const {
        const auto now = fileOf(fd);
        return now != file && now != fileOf("/dev/null");
    }

private:
    using FileId = std::pair<dev_t, ino_t>;

    static FileId fileOf(int aFd) {
        struct stat status;
        return aFd >= 0 && ::fstat(aFd, &status) == 0 ? FileId{status.st_dev, status.st_ino}
                                                      : FileId{};
    }
    static FileId fileOf(const char* aPath) {
        struct stat status;
        return ::stat(aPath, &status) == 0 ? FileId{status.st_dev, status.st_ino} : FileId{};
    }

    int fd;
    FileId file;
};

class SilentUDP : public UDPBufferedSocket {
public:
    explicit SilentUDP(event* ev) : UDPBufferedSocket(ev) {}
    void timeoutOccurred() override {}
};

// The loop runs on the test's thread (pumpUntil); the peers are the test's
// own sockets, never watched by the loop.
class PollerDescriptorCloseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(poller.SetPriorityCount(5));
        port = server.listen();
        ASSERT_NE(port, 0);
    }

    // The connection accepted for the peer once it has answered a command:
    // by then epoll watches its descriptor. Null when it did not answer.
    RecordingConnection* answeringConnection(BlockingPeer& peer) {
        if (!peer.connected || !peer.send("echo hi\n"))
            return nullptr;
        std::string answer;
        const bool answered = pumpUntil(poller, [&] {
            char buffer[64];
            const ssize_t got = ::recv(peer.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got > 0)
                answer.append(buffer, static_cast<size_t>(got));
            return answer == "echo hi\n";
        });
        return answered ? server.last : nullptr;
    }

    // Nothing is left queued for the socket: the loop has read it.
    static bool drained(int fd) {
        char byte;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
    }

    Poller poller;
    RecordingClient server{&poller, "server"};
    RecordingClient client{&poller, "client"};
    UDPClientStub<SilentUDP> udp{&poller};
    uint16_t port = 0;
};

// The loop's base hands epoll the changes of a pass at its next wait, so
// the number of a descriptor the loop watched must not be given up before
// that wait has taken the deletion of its events: the deletion goes by
// number, which may by then name what another thread has opened (the sync
// thread's folder, while a deleted download's connection went). Each way a
// watched descriptor goes is taken once, until its number is given up; the
// test program's close() tells of a number closed while epoll still had it.
TEST_F(PollerDescriptorCloseTest, AWatchedDescriptorIsClosedOnlyOnceEpollHasDroppedIt) {
    std::unique_ptr<BlockingPeer> peer;
    RecordingConnection* connection = nullptr;
    NotedDescriptor noted;
    ClosedPort closedPort;

    auto acceptedAndAnswering = [&] {
        peer = std::make_unique<BlockingPeer>(port);
        connection = answeringConnection(*peer);
        noted = NotedDescriptor(connection ? connection->FD() : -1);
        return connection != nullptr;
    };
    auto connecting = [&](uint16_t target) {
        bufferevent* bev = poller.Connect(LOOPBACK, target, nullptr, &client);
        noted = NotedDescriptor(bev ? static_cast<int>(bufferevent_getfd(bev)) : -1);
        return bev != nullptr;
    };
    evconnlistener* listener = nullptr;

    const struct Way {
        const char* what;
        std::function<bool()> watch; // on the way to being watched
        std::function<void()> go;
    } ways[] = {
        {"a connection deleted once its close request has gone out", acceptedAndAnswering,
         [&] { peer->send("close\n"); }},
        {"a connection whose peer has gone", acceptedAndAnswering, [&] { peer->close(); }},
        {"a connection its client deletes", acceptedAndAnswering,
         [&] { server.DeleteConnection(connection); }},
        {"an outgoing connection its client refuses as it completes",
         [&] {
             client.decline = true;
             return connecting(port);
         },
         [] {}},
        {"a connect the peer refuses", [&] { return connecting(closedPort.port); }, [] {}},
        {"a listener closed",
         [&] {
             listener = poller.AddTCPListener(LOOPBACK, 0, &client);
             NetworkAddr local;
             Socket::GetLocalAddr(Poller::GetTCPListenerFd(listener), &local);
             peer = std::make_unique<BlockingPeer>(local.Port());
             const int acceptedBefore = client.accepted;
             noted = NotedDescriptor(Poller::GetTCPListenerFd(listener));
             return pumpUntil(poller, [&] { return client.accepted > acceptedBefore; });
         },
         [&] { poller.CloseTCPListener(listener); }},
        {"a UDP socket deleted",
         [&] {
             const int fd = poller.AddUDPListener(static_cast<int>(LOOPBACK), 0, &udp);
             if (fd < 0)
                 return false;
             noted = NotedDescriptor(fd);
             const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
             sockaddr_in target{};
             target.sin_family = AF_INET;
             target.sin_addr.s_addr = htonl(LOOPBACK);
             target.sin_port = htons(static_cast<uint16_t>(udp.socket->localAddr().Port()));
             ::sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));
             ::close(sender);
             return pumpUntil(poller, [&] { return drained(fd); });
         },
         [&] { udp.DeleteConnection(udp.socket); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        ASSERT_TRUE(way.watch());
        watched_closes::arm();
        way.go();
        const bool gone = pumpUntil(poller, [&] { return noted.givenUp(); });
        const std::vector<std::string> closedWhileWatched = watched_closes::disarm();
        EXPECT_TRUE(gone);
        EXPECT_EQ(closedWhileWatched, std::vector<std::string>{});
        client.decline = false;
        peer.reset();
    }
}

} // namespace
