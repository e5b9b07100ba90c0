/*
 * Tests how the port-check service is found: the local host name first, else the SRV records under
 * the external address's reverse name, walked up one label at a time. A FakeNameService answers
 * from its maps and records every query, so each test checks which queries were made and in what
 * order, as well as the port and name returned. readSrvAnswer, the parser of raw DNS answers, is
 * tested on its own with answers built by srvResponse.
 */
#include "clients/portchecker/PortCheckerResolver.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/portchecker/FakeNameService.h"

namespace portcheck_test {
namespace {

const char* const LOCAL = "checker.test.local";
const uint16_t LOCAL_PORT = 8080;
// Every SRV query is this prefix plus a domain, for example "_portchecker._tcp.example.net".
const std::string SRV = "_portchecker._tcp.";

class PortCheckerResolverTest : public ::testing::Test {
protected:
    FakeNameService names;
    // names is declared first, so it is constructed before the resolver that is given it.
    PortCheckerResolver resolver{names, LOCAL, LOCAL_PORT};
    // The out parameter starts as "unchanged" so a test can tell when a failing look-up leaves it
    // alone.
    std::string name = "unchanged";
};

TEST_F(PortCheckerResolverTest, TheLocalServiceComesFirstAndNeedsNoExternalAddress) {
    names.hosts[LOCAL] = "127.0.0.1";
    EXPECT_EQ(resolver.checkLocal(name), LOCAL_PORT);
    EXPECT_EQ(name, "127.0.0.1");

    name = "unchanged";
    names.reverse["198.51.100.7"] = "host.example.net";
    names.srv[SRV + "host.example.net"] = srvResponse(SRV + "host.example.net", {{4000, "srv.example.net"}});
    // The local host still resolves, so its port wins even though an SRV record waits under the
    // reverse name.
    EXPECT_EQ(resolver.resolve("198.51.100.7", name), LOCAL_PORT);
    EXPECT_EQ(name, "127.0.0.1");
    EXPECT_TRUE(names.reverses.empty());
    EXPECT_TRUE(names.queries.empty());
}

TEST_F(PortCheckerResolverTest, WithoutExternalAddressOnlyTheLocalHostIsTried) {
    for (const char* ip : {"", "0.0.0.0"}) {
        names.lookups.clear();
        EXPECT_EQ(resolver.resolve(ip, name), 0) << ip;
        EXPECT_EQ(names.lookups, std::vector<std::string>{LOCAL}) << ip;
    }
    EXPECT_EQ(resolver.checkLocal(name), 0);
    EXPECT_EQ(name, "unchanged");
    EXPECT_TRUE(names.reverses.empty());
    EXPECT_TRUE(names.queries.empty());
}

// While the queries fail the walk goes up the reverse name; the first query
// that succeeds ends it, with or without a record.
TEST_F(PortCheckerResolverTest, TheSrvWalkGoesUpTheReverseNameUntilAQuerySucceeds) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<SrvRecord>>> zones;
        std::vector<std::string> queried;
        uint16_t port;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"no zone answers",
         {},
         {"host.example.net", "example.net", "net"},
         0,
         "unchanged"},
        {"the host's own record", {{"host.example.net", {{4000, "a.example.net"}}}}, {"host.example.net"}, 4000,
         "a.example.net"},
        {"the parent domain's record",
         {{"example.net", {{4001, "b.example.net"}}}},
         {"host.example.net", "example.net"},
         4001,
         "b.example.net"},
        {"an empty answer ends the walk",
         {{"example.net", {}}, {"net", {{4002, "c.net"}}}},
         {"host.example.net", "example.net"},
         0,
         "unchanged"},
        {"the first SRV record counts, an alias before it does not",
         {{"net", {{0, "alias.net", ns_t_cname}, {4003, "d.net"}, {4004, "e.net"}}}},
         {"host.example.net", "example.net", "net"},
         4003,
         "d.net"},
    };
    for (const Case& c : cases) {
        // A fresh name service and resolver per case keep recorded queries from carrying over.
        FakeNameService zone;
        zone.reverse["198.51.100.7"] = "host.example.net";
        for (const auto& entry : c.zones)
            zone.srv[SRV + entry.first] = srvResponse(SRV + entry.first, entry.second);
        PortCheckerResolver walker(zone, LOCAL, LOCAL_PORT);
        std::string found = "unchanged";
        EXPECT_EQ(walker.resolve("198.51.100.7", found), c.port) << c.what;
        EXPECT_EQ(found, c.name) << c.what;
        std::vector<std::string> expected;
        for (const std::string& domain : c.queried)
            expected.push_back(SRV + domain);
        EXPECT_EQ(zone.queries, expected) << c.what;
        EXPECT_EQ(zone.reverses, std::vector<std::string>{"198.51.100.7"}) << c.what;
    }
}

// Without a DNS name the dotted address itself is walked.
TEST_F(PortCheckerResolverTest, AnAddressWithoutNameIsWalkedAsText) {
    names.reverse["198.51.100.7"] = "198.51.100.7";
    EXPECT_EQ(resolver.resolve("198.51.100.7", name), 0);
    EXPECT_EQ(names.queries, (std::vector<std::string>{SRV + "198.51.100.7", SRV + "51.100.7", SRV + "100.7",
                                                       SRV + "7"}));
    names.queries.clear();
    // The reverse map has no entry, so the empty name starts no walk.
    EXPECT_EQ(resolver.resolve("203.0.113.1", name), 0); // the reverse look-up fails
    EXPECT_TRUE(names.queries.empty());
}

TEST_F(PortCheckerResolverTest, AnswersThatCannotBeReadGiveNoService) {
    const std::string good = srvResponse(SRV + "example.net", {{4000, "a.example.net"}});
    std::string badPointer = good;
    // The target name turns into a pointer past the end of the message.
    badPointer[badPointer.size() - dnsName("a.example.net").size()] = static_cast<char>(0xc0);
    // The root byte becomes 0xff, so the target has no proper end either.
    badPointer.back() = static_cast<char>(0xff);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"header only", good.substr(0, 12)},
        {"cut in the record", good.substr(0, good.size() - 5)},
        {"target pointer out of the message", badPointer},
        {"port 0", srvResponse(SRV + "example.net", {{0, "a.example.net"}})},
    };
    for (const auto& c : cases) {
        std::string target = "unchanged";
        // Each unreadable answer gives port 0 and leaves the target untouched.
        EXPECT_EQ(PortCheckerResolver::readSrvAnswer(c.second, target), 0) << c.first;
        EXPECT_EQ(target, "unchanged") << c.first;
    }
    std::string target;
    EXPECT_EQ(PortCheckerResolver::readSrvAnswer(good, target), 4000);
    // The target comes back dotted, with no trailing dot.
    EXPECT_EQ(target, "a.example.net");
}

} // namespace
} // namespace portcheck_test
