/*
 * Tests UDPBufferedSocket through RecordingUDP, which Poller::AddUDPListener registers on a
 * loopback port. A plain loopback Peer socket sends and receives the datagrams, and the test pumps
 * the loop on its own thread with pumpUntil. Each datagram is parsed on its own: complete lines
 * are dispatched, an incomplete tail is dropped, and only the first 4096 bytes are handled. Other
 * tests check that SendTo sends one counted datagram and that DeleteConnection frees the port at
 * once.
 */
#include <gtest/gtest.h>

#include "netcore/NetTestSupport.h"
#include "netcore/UDPBufferedSocket.h"
#include "support/LoopRunner.h"

using namespace nettest;

namespace {

class RecordingUDP : public UDPBufferedSocket {
public:
    // Pointing the parser at its own LineParser lets parsed commands come back to
    // ProtoFunctionBase as LineParser::Line.
    explicit RecordingUDP(event* ev) : UDPBufferedSocket(ev) { parser = &lines; }
    void timeoutOccurred() override {}
    void ProtoFunctionBase(IParser::ParsedCommandBase* command) override {
        commands.push_back(static_cast<LineParser::Line*>(command)->text);
    }
    LineParser lines;
    std::vector<std::string> commands;
    int datagrams = 0;
};

// A plain UDP socket on loopback for the other side.
struct Peer {
    Peer() {
        // The socket binds to port 0 on loopback, so the kernel picks a free port, which
        // GetLocalAddr reads back.
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        NetworkAddr local;
        Socket::GetLocalAddr(fd, &local);
        port = local.Port();
    }
    ~Peer() { ::close(fd); }
    void sendTo(uint16_t target, const std::string& data) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(LOOPBACK);
        sin.sin_port = htons(target);
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    }
    int fd;
    uint16_t port;
};

class UDPBufferedSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 gives the listener a free port, read back through localAddr below.
        int fd = poller.AddUDPListener(static_cast<int>(LOOPBACK), 0, &client);
        ASSERT_GE(fd, 0);
        ASSERT_NE(client.socket, nullptr);
        EXPECT_EQ(client.socket->FD(), fd);
        // The client must find its socket both by descriptor and by event.
        EXPECT_EQ(client.GetClient(client.socket->getEvent()), client.socket);
        port = client.socket->localAddr().Port();
    }
    Poller poller;
    UDPClientStub<RecordingUDP> client{&poller};
    uint16_t port = 0;
    Peer peer;
};

} // namespace

TEST_F(UDPBufferedSocketTest, EveryCommandOfADatagramIsDispatchedAndAnIncompleteTailDropped) {
    // "three" has no newline, so it must be dropped and not joined to the next datagram.
    peer.sendTo(port, "one\ntwo 2\nthree");
    ASSERT_TRUE(pumpUntil(poller, [&] { return client.socket->getBytesRead() > 0; }));
    EXPECT_EQ(client.socket->commands, (std::vector<std::string>{"one", "two 2"}));
    peer.sendTo(port, "four\n");
    ASSERT_TRUE(pumpUntil(poller, [&] { return client.socket->commands.size() == 3; }));
    EXPECT_EQ(client.socket->commands.back(), "four"); // "three" did not linger
}

TEST_F(UDPBufferedSocketTest, LongDatagramIsHandledAsItsFirst4096Bytes) {
    std::string datagram(5000, 'q');
    // Only the first 4096 bytes count, so the newline at 4094 ends the one command. The trailing
    // 'r' is an incomplete tail, and the newline at 4999 is never seen.
    datagram[4094] = '\n';
    datagram[4095] = 'r';
    datagram[4999] = '\n';
    peer.sendTo(port, datagram);
    ASSERT_TRUE(pumpUntil(poller, [&] { return client.socket->getBytesRead() > 0; }));
    EXPECT_EQ(client.socket->getBytesRead(), 4096u);
    ASSERT_EQ(client.socket->commands.size(), 1u);
    EXPECT_EQ(client.socket->commands[0].size(), 4094u);
}

TEST_F(UDPBufferedSocketTest, SendToSendsOneMeteredDatagram) {
    EXPECT_EQ(client.socket->SendTo("$SR hello|", static_cast<int>(LOOPBACK), peer.port), 10);
    char buffer[64];
    timeval limit{10, 0};
    // The ten-second receive limit keeps the test from blocking forever if no datagram arrives.
    setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ssize_t got = ::recv(peer.fd, buffer, sizeof(buffer), 0);
    ASSERT_EQ(got, 10);
    EXPECT_EQ(std::string(buffer, 10), "$SR hello|");
    EXPECT_EQ(client.socket->getBytesWritten(), 10u);
}

// The socket goes at once: its port is free again. Its number is given up
// only once the loop's next wait has handed epoll the deletion of its
// event (Poller::closeWatched).
TEST_F(UDPBufferedSocketTest, DeleteConnectionClosesTheSocket) {
    int fd = client.socket->FD();
    client.DeleteConnection(client.socket);
    // The pointer is cleared at once, since DeleteConnection has deleted the socket it pointed to.
    client.socket = nullptr;
    EXPECT_EQ(client.GetClient(fd), nullptr);
    const int again = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(LOOPBACK);
    sin.sin_port = htons(port);
    // A fresh bind to the same port succeeds only if the socket is already closed.
    EXPECT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0) << "the port is free";
    ::close(again);
    // fcntl fails once the descriptor number has been given up, which happens on a later pass of
    // the loop.
    EXPECT_TRUE(pumpUntil(poller, [&] { return ::fcntl(fd, F_GETFD) == -1; }));
}
