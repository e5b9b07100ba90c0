/*
 * Drives UPnP against FakeGateway, checking when Init succeeds, what AddRedirect passes to
 * addPortMapping, and that every device list and URL pair the fake hands out is released.
 * Allocation counters on the fake rise when it hands something out and fall when UPnP frees it;
 * the tests read them both while UPnP is alive and after it is destroyed. The last test gives an
 * initialized UPnP to a HubClient and checks the descriptions, protocols and ports its redirects
 * produce.
 */
#include "UPnP.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Settings.h"
#include "clients/hub/HubClient.h"

namespace {

// A gateway library that sends nothing: discovery and gateway selection
// answer as told, port mappings are recorded. What it hands out is
// allocated, so a leak or a double release shows in the sanitizer build.
class FakeGateway : public UPnPLibrary {
public:
    // The texts are copies of the library call's arguments. remoteHost records only whether a
    // pointer was passed.
    struct Mapping {
        std::string controlUrl, serviceType, externalPort, internalPort, client, description, proto, lease;
        bool remoteHost;
    };

    // Records the requested delay and always reports error 0. When a device answers, it returns a
    // zeroed allocation and raises devicesOut, which only freeDevices lowers again.
    UPNPDev* discover(int delayMs, int* error) override {
        ++discoveries;
        discoveryDelay = delayMs;
        *error = 0;
        if (!deviceAnswers)
            return nullptr;
        ++devicesOut;
        return static_cast<UPNPDev*>(std::calloc(1, sizeof(UPNPDev)));
    }
    // Only a positive gatewayResult fills the outputs: two strdup URLs, counted in urlsOut, the
    // service type, and a LAN address bounded by lanAddrLength. The result is returned as set, so
    // each test chooses the library's verdict.
    int getValidIGD(UPNPDev*, UPNPUrls* urls, IGDdatas* data, char* lanAddr, int lanAddrLength) override {
        if (gatewayResult > 0) {
            urls->controlURL = strdup("http://192.0.2.1:5000/ctl/IPConn");
            urls->rootdescURL = strdup("http://192.0.2.1:5000/rootDesc.xml");
            ++urlsOut;
            std::strcpy(data->first.servicetype, "urn:schemas-upnp-org:service:WANIPConnection:1");
            std::snprintf(lanAddr, static_cast<size_t>(lanAddrLength), "%s", "192.0.2.77");
        }
        return gatewayResult;
    }
    int addPortMapping(const char* controlUrl, const char* serviceType, const char* externalPort,
                       const char* internalPort, const char* client, const char* description, const char* proto,
                       const char* remoteHost, const char* lease) override {
        // Every call is recorded whatever mappingResult says, so a refused mapping still shows up
        // here.
        mappings.push_back({controlUrl, serviceType, externalPort, internalPort, client, description, proto, lease,
                            remoteHost != nullptr});
        return mappingResult;
    }
    // Frees both strings and lowers urlsOut; a second release of the same URLs would take it below
    // zero or trip the sanitizer.
    void freeUrls(UPNPUrls* urls) override {
        std::free(urls->controlURL);
        std::free(urls->rootdescURL);
        --urlsOut;
    }
    void freeDevices(UPNPDev* devices) override {
        std::free(devices);
        --devicesOut;
    }

    bool deviceAnswers = true;
    // The tests treat 1 as a connected gateway and 0, 2 and 3 as unusable.
    int gatewayResult = 1;
    int mappingResult = 0;
    int discoveries = 0;
    int discoveryDelay = 0;
    int devicesOut = 0;
    int urlsOut = 0;
    std::vector<Mapping> mappings;
};

// Every case must fail Init, still use DISCOVERY_MSEC, and refuse AddRedirect without reaching the
// library. With results 2 and 3 the fake has already handed out URLs. urlsOut and devicesOut must
// nevertheless be 0 while UPnP is still alive, so UPnP releases them as soon as it rejects the
// gateway.
TEST(UPnPTest, WithoutAUsableGatewayNothingIsMappedAndNothingIsKept) {
    struct Case {
        const char* what;
        bool deviceAnswers;
        int gatewayResult;
    };
    const Case cases[] = {
        {"no device answers", false, 0},
        {"no gateway among the devices", true, 0},
        {"a gateway that is not connected", true, 2},
        {"a device that is no gateway", true, 3},
    };
    for (const Case& c : cases) {
        FakeGateway gateway;
        gateway.deviceAnswers = c.deviceAnswers;
        gateway.gatewayResult = c.gatewayResult;
        {
            UPnP upnp(gateway);
            EXPECT_FALSE(upnp.Init()) << c.what;
            EXPECT_EQ(gateway.discoveryDelay, UPnP::DISCOVERY_MSEC) << c.what;
            EXPECT_FALSE(upnp.AddRedirect(4111, UPnP::TCP, "Velmo Download Port (4111 TCP)", 0)) << c.what;
            EXPECT_TRUE(gateway.mappings.empty()) << c.what;
            EXPECT_EQ(gateway.devicesOut, 0) << c.what;
            EXPECT_EQ(gateway.urlsOut, 0) << c.what;
        }
    }
}

// A second Init succeeds without discovering again. Each mapping sends the port as both external
// and internal text, this machine's LAN address as client, no remote host, and the lease in
// decimal. A nonzero library result makes AddRedirect return false. The device list is held while
// UPnP lives, and everything is freed once it is destroyed.
TEST(UPnPTest, AConnectedGatewayMapsThePortToThisMachineOnce) {
    FakeGateway gateway;
    {
        UPnP upnp(gateway);
        ASSERT_TRUE(upnp.Init());
        EXPECT_TRUE(upnp.Init());
        EXPECT_EQ(gateway.discoveries, 1);
        EXPECT_STREQ(upnp.localAddress(), "192.0.2.77");

        EXPECT_TRUE(upnp.AddRedirect(4111, UPnP::TCP, "Velmo Download Port (4111 TCP)", 0));
        gateway.mappingResult = 718; // ConflictInMappingEntry
        EXPECT_FALSE(upnp.AddRedirect(4112, UPnP::UDP, "Velmo Search Port (4112 UDP)", 3600));
        ASSERT_EQ(gateway.mappings.size(), 2u);
        const FakeGateway::Mapping& tcp = gateway.mappings[0];
        EXPECT_EQ(tcp.controlUrl, "http://192.0.2.1:5000/ctl/IPConn");
        EXPECT_EQ(tcp.serviceType, "urn:schemas-upnp-org:service:WANIPConnection:1");
        EXPECT_EQ(tcp.externalPort, "4111");
        EXPECT_EQ(tcp.internalPort, "4111");
        EXPECT_EQ(tcp.client, "192.0.2.77");
        EXPECT_EQ(tcp.description, "Velmo Download Port (4111 TCP)");
        EXPECT_EQ(tcp.proto, "TCP");
        EXPECT_EQ(tcp.lease, "0");
        EXPECT_FALSE(tcp.remoteHost);
        EXPECT_EQ(gateway.mappings[1].proto, "UDP");
        EXPECT_EQ(gateway.mappings[1].lease, "3600");
        EXPECT_EQ(gateway.devicesOut, 1);
    }
    EXPECT_EQ(gateway.devicesOut, 0);
    EXPECT_EQ(gateway.urlsOut, 0);
}

TEST(UPnPTest, ProtocolTexts) {
    EXPECT_STREQ(UPnP::Proto2Str(UPnP::TCP), "TCP");
    EXPECT_STREQ(UPnP::Proto2Str(UPnP::UDP), "UDP");
    // Any value other than UDP yields the TCP text.
    EXPECT_STREQ(UPnP::Proto2Str(7), "TCP");
}

// The hub client's mappings, as they reach the gateway.
TEST(UPnPTest, TheHubClientMapsItsPortsThroughTheGateway) {
    FakeGateway gateway;
    auto upnp = std::make_unique<UPnP>(gateway);
    ASSERT_TRUE(upnp->Init());
    {
        HubClient hub;
        // The hub takes ownership of the UPnP object; its destruction at the end of this scope is
        // what brings devicesOut back to 0.
        hub.setPortMapper(std::move(upnp));
        // The hub builds each description from the port and protocol and uses lease 0.
        hub.redirectTcpPort(4111);
        hub.redirectUdpPort(40000);
    }
    ASSERT_EQ(gateway.mappings.size(), 2u);
    EXPECT_EQ(gateway.mappings[0].description, "Velmo Download Port (4111 TCP)");
    EXPECT_EQ(gateway.mappings[0].proto, "TCP");
    EXPECT_EQ(gateway.mappings[0].externalPort, "4111");
    EXPECT_EQ(gateway.mappings[0].lease, "0");
    EXPECT_EQ(gateway.mappings[1].description, "Velmo Search Port (40000 UDP)");
    EXPECT_EQ(gateway.mappings[1].proto, "UDP");
    EXPECT_EQ(gateway.mappings[1].internalPort, "40000");
    EXPECT_EQ(gateway.devicesOut, 0);
}

} // namespace
