/*
 * Checks NetworkAddr: the default is address and port zero, dotted text becomes a host-order
 * integer, text that is no valid address gives -1, and the setters replace both values, as toStr
 * shows with and without the port.
 */
#include <gtest/gtest.h>

#include "netcore/NetworkAddr.h"

namespace {

TEST(NetworkAddrTest, DefaultIsZeroAddressAndPort) {
    NetworkAddr addr;
    EXPECT_EQ(0, addr.Ip());
    EXPECT_EQ(0, addr.Port());
    EXPECT_EQ("0.0.0.0", addr.toStr(false));
}

TEST(NetworkAddrTest, ParsesDottedTextIntoHostOrder) {
    NetworkAddr addr("192.168.0.1", 411);
    EXPECT_EQ(static_cast<int>(0xC0A80001u), addr.Ip());
    EXPECT_EQ(411, addr.Port());
    EXPECT_EQ("192.168.0.1:411", addr.toStr(true));
    EXPECT_EQ("192.168.0.1", addr.toStr(false));
}

TEST(NetworkAddrTest, TextThatIsNoAddressGivesMinusOne) {
    for (const char* text : {"not an address", "", "256.1.1.1", "1.2.3.4.5", "255.255.255.255"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(-1, NetworkAddr(text, 1).Ip());
    }
}

TEST(NetworkAddrTest, SettersReplaceValues) {
    NetworkAddr addr("10.0.0.1", 1);
    addr.Ip(0x7F000001);
    addr.Port(65535);
    EXPECT_EQ("127.0.0.1:65535", addr.toStr(true));
}

} // namespace
