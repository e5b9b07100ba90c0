/*
 * Exercises UDPClient through HubFixture. Each test starts the client, reads its state only
 * through onLoop and waitOnLoop lambdas, and talks to it from UdpPeer sockets on loopback. The
 * tests cover port binding and fallback, rebinding to a new port, the bind address, sending, and
 * parsing $SR search-result datagrams into udpResults. They also cover dropping other commands and
 * broken datagrams, and passing $PC answers to checker.
 */
#include "clients/udp/UDPClient.h"

#include <algorithm>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "clients/hub/HubTestSupport.h"

namespace hub_test {
namespace {

const uint32_t LOOPBACK = 0x7f000001;
// Used as the TTH field of the file cases and compared with the result's toBase32(). The Folder
// case carries no TTH and expects 39 'A' characters instead.
const std::string TTH_TEXT = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";

// The hub's address points at a closed loopback port: these tests use the
// UDP socket only.
class UDPClientTest : public HubFixture {
protected:
    void SetUp() override { setHub(1, "udp_test"); }

    // The port is read inside onLoop, as every other read of the client's state in these tests is.
    uint16_t udpPort() {
        return onLoop([this] { return udp.getUDPPort(); });
    }

    size_t resultCount() {
        return onLoop([this] { return udpResults.results.size(); });
    }
};

// UDP_PORT is left unset here, and the client must still end up on a real port.
TEST_F(UDPClientTest, PortZeroBindsAFreePort) {
    start();
    EXPECT_NE(udpPort(), 0);
}

TEST_F(UDPClientTest, TakenPortFallsBackToAFreeOne) {
    // holder keeps its port bound for the whole test, so the configured port is taken when start()
    // runs.
    UdpPeer holder;
    ASSERT_TRUE(holder.bound);
    settings()->set(Settings::UDP_PORT, holder.port);
    start();
    const uint16_t port = udpPort();
    EXPECT_NE(port, 0);
    EXPECT_NE(port, holder.port);
}

TEST_F(UDPClientTest, NewPortReplacesTheSocket) {
    start();
    const uint16_t first = udpPort();
    // probe only finds a free port; its socket is closed so that wanted is free for the client. A
    // new unbound socket takes the fd so that probe still owns an open descriptor.
    UdpPeer probe;
    const uint16_t wanted = probe.port;
    ::close(probe.fd);
    probe.fd = ::socket(AF_INET, SOCK_DGRAM, 0);

    // InitUDPPort must close the old socket: the connection count stays at 1 and the first port
    // can be bound again below.
    ASSERT_TRUE(onLoop([this, wanted] { return udp.InitUDPPort(wanted); }));
    EXPECT_EQ(udpPort(), wanted);
    EXPECT_EQ(onLoop([this] { return udp.connectionCount(); }), 1u);
    // The old port is free again.
    UdpPeer reuse(first);
    EXPECT_TRUE(reuse.bound);
    // And the new socket serves.
    UdpPeer sender;
    // A folder result: nick, name, slots 1/2, then the 0x05 separator and the hub name with its
    // address in parentheses.
    ASSERT_TRUE(sender.sendTo(wanted, "$SR bob folder 1/2\x05Hub (1.2.3.4:411)|"));
    EXPECT_TRUE(waitOnLoop([this] { return udpResults.results.size() == 1; }));
}

// The local address of this process's UDP socket on the port, as the
// socket itself reports it (getsockname); empty when there is none.
std::string boundUdpAddress(uint16_t port) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Descriptors from 3 up to the soft RLIMIT_NOFILE, capped at 65536, are probed; 0 to 2 are the
    // standard streams.
    const int most = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
    std::string found;
    for (int fd = 3; fd < most; ++fd) {
        int type = 0;
        socklen_t typeLength = sizeof(type);
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        // A descriptor is skipped unless it is an open IPv4 datagram socket on the port. A closed
        // fd makes getsockopt fail, so it is skipped as well.
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port)
            continue;
        char text[INET_ADDRSTRLEN] = {0};
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
        // The loop does not stop at a match, so with several matching sockets the address of the
        // highest fd is returned.
        found = text;
    }
    return found;
}

// name labels the instantiated test, bindAddress goes into BIND_ADDRESS, and expected is the
// address the socket reports.
struct BindCase {
    std::string name;
    std::string bindAddress;
    std::string expected;
};

class UDPBindTest : public UDPClientTest, public ::testing::WithParamInterface<BindCase> {};

// The UDP socket sits where the client-to-client listener does, also after
// it moved to another port.
TEST_P(UDPBindTest, SocketIsBoundToTheBindAddress) {
    settings()->set(Settings::BIND_ADDRESS, GetParam().bindAddress);
    start();
    EXPECT_EQ(boundUdpAddress(udpPort()), GetParam().expected);

    // InitUDPPort(0) moves to a fresh port, and the new socket must keep the same bind address.
    ASSERT_TRUE(onLoop([this] { return udp.InitUDPPort(0); }));
    EXPECT_EQ(boundUdpAddress(udpPort()), GetParam().expected);
}

// "not-an-address" does not parse as an IPv4 address, and the socket is then expected on 0.0.0.0.
INSTANTIATE_TEST_SUITE_P(
    Addresses, UDPBindTest,
    ::testing::Values(BindCase{"Loopback", "127.0.0.1", "127.0.0.1"},
                      BindCase{"OtherLoopback", "127.0.0.2", "127.0.0.2"},
                      BindCase{"AllInterfaces", "0.0.0.0", "0.0.0.0"},
                      BindCase{"NoAddressMeansAll", "not-an-address", "0.0.0.0"}),
    [](const ::testing::TestParamInfo<BindCase>& info) { return info.param.name; });

// SendTo must deliver the text as exactly one datagram to the given address and port.
TEST_F(UDPClientTest, SendToSendsOneDatagram) {
    start();
    UdpPeer peer;
    EXPECT_TRUE(onLoop([this, &peer] { return udp.SendTo("$SR x|", LOOPBACK, peer.port); }));
    EXPECT_EQ(peer.receive(), "$SR x|");
}

// The expected fields for one $SR datagram. searchingNick is filled only when a further
// 0x05-separated field follows the hub part, as in ForPassiveSearcher.
struct ResultCase {
    std::string name;
    std::string datagram;
    std::string answerNick;
    std::string resultName;
    std::string fileName;
    std::string searchingNick;
    Path::Type type;
    int64_t size;
    uint32_t freeSlots;
    uint32_t slots;
    std::string tth;
};

class UDPResultTest : public UDPClientTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(UDPResultTest, SearchResultDatagramIsParsedIntoAResult) {
    start();
    const ResultCase& c = GetParam();
    UdpPeer sender;
    ASSERT_TRUE(sender.sendTo(udpPort(), c.datagram));
    ASSERT_TRUE(waitOnLoop([this] { return udpResults.results.size() == 1; }));
    const SearchResult r = onLoop([this] { return udpResults.results[0]; });
    EXPECT_EQ(r.getAnswerNick(), c.answerNick);
    EXPECT_EQ(r.getResultName(), c.resultName);
    EXPECT_EQ(r.getName(), c.fileName);
    EXPECT_EQ(r.getSearchingNick(), c.searchingNick);
    EXPECT_EQ(r.getType(), c.type);
    EXPECT_EQ(r.getSize(), c.size);
    EXPECT_EQ(r.getFreeSlots(), c.freeSlots);
    EXPECT_EQ(r.getSlots(), c.slots);
    EXPECT_EQ(r.getTTH().toBase32(), c.tth);
    EXPECT_TRUE(r.getValid());
}

// In File, the 0x05 after the name is followed by size 4096 and slots 2/5. getName is the part
// after the last backslash, Film.avi, and the type is TYPE_FILE. Folder has no 0x05 between the
// name and the slots, so all of "my dir" is the name, with size 0 and TYPE_DIR. In Cp1251Names,
// the expected fields differ from the datagram's bytes, so the text is converted.
// ForPassiveSearcher's size of 5000000000 needs more than 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Results, UDPResultTest,
    ::testing::Values(ResultCase{"File",
                                 "$SR bob Movies\\Film.avi\x05"
                                 "4096 2/5\x05TTH:" +
                                     TTH_TEXT + " (10.0.0.1:411)|",
                                 "bob", "Movies\\Film.avi", "Film.avi", "", Path::TYPE_FILE, 4096,
                                 2, 5, TTH_TEXT},
                      ResultCase{"Cp1251Names",
                                 "$SR \xc1\xee\xe1 \xef\xe0\xef\xea\xe0\\\xf4.avi\x05"
                                 "7 0/1\x05TTH:" +
                                     TTH_TEXT + " (10.0.0.1:411)|",
                                 "\xd0\x91\xd0\xbe\xd0\xb1",
                                 "\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0\\\xd1\x84.avi",
                                 "\xd1\x84.avi", "", Path::TYPE_FILE, 7, 0, 1, TTH_TEXT},
                      ResultCase{"Folder", "$SR bob my dir 1/3\x05Hub (10.0.0.1:411)|", "bob",
                                 "my dir", "my dir", "", Path::TYPE_DIR, 0, 1, 3,
                                 std::string(39, 'A')},
                      ResultCase{"ForPassiveSearcher",
                                 "$SR bob f.txt\x05"
                                 "5000000000 12/30\x05TTH:" +
                                     TTH_TEXT +
                                     " (h:1)\x05"
                                     "alice|",
                                 "bob", "f.txt", "f.txt", "alice", Path::TYPE_FILE, 5000000000LL,
                                 12, 30, TTH_TEXT}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return info.param.name; });

TEST_F(UDPClientTest, OtherCommandsAndBrokenDatagramsAreDropped) {
    start();
    UdpPeer sender;
    const uint16_t port = udpPort();
    // $Search is another command rather than $SR.
    ASSERT_TRUE(sender.sendTo(port, "$Search 1.2.3.4:5 F?F?0?1?x|"));
    // This one lacks the 0x05 separators and the closing '|'.
    ASSERT_TRUE(sender.sendTo(port, "$SR bob cut short"));
    // The length of 10 keeps the leading NUL byte, which a C string would cut off.
    ASSERT_TRUE(sender.sendTo(port, std::string("\0\xff|garbage", 10)));
    // Datagrams arrive in order on loopback: once this one is in, the
    // others have been dealt with.
    ASSERT_TRUE(sender.sendTo(port, "$SR bob marker 1/2\x05Hub (1.2.3.4:411)|"));
    ASSERT_TRUE(waitOnLoop([this] { return !udpResults.results.empty(); }));
    // Exactly one result: none of the first three datagrams added one.
    EXPECT_EQ(resultCount(), 1u);
    EXPECT_EQ(onLoop([this] { return udpResults.results[0].getResultName(); }), "marker");
}

TEST_F(UDPClientTest, PortCheckAnswerGoesToThePortChecker) {
    start();
    UdpPeer sender;
    // A 36-character payload. The "$PC " prefix and the trailing '|' must be gone by the time it
    // reaches checker.udpData.
    const std::string data = "0123456789abcdefghijABCDEFGHIJ012345";
    ASSERT_TRUE(sender.sendTo(udpPort(), "$PC " + data + "|"));
    ASSERT_TRUE(waitOnLoop([this] { return checker.udpData.size() == 1; }));
    EXPECT_EQ(onLoop([this] { return checker.udpData[0]; }), data);
}

} // namespace
} // namespace hub_test
