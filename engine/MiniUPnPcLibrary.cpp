/*
 * Forwards each UPnPLibrary call to the matching miniupnpc function and fills in fixed discovery
 * settings. The build stops unless the headers declare API 17, because these argument lists follow
 * that version.
 */
#include "MiniUPnPcLibrary.h"

#if !defined(MINIUPNPC_API_VERSION) || MINIUPNPC_API_VERSION != 17
#error "written against miniupnpc API 17 (2.2.x): check the signatures of upnpDiscover and UPNP_GetValidIGD"
#endif

namespace {

// Discovery over IPv4 on the default interface, without a discovery daemon,
// from any local port, with the usual multicast TTL.
const char* const MULTICAST_INTERFACE = nullptr;
const char* const MINISSDPD_SOCKET = nullptr;
const int IPV6 = 0;
const unsigned char TTL = 2;

} // namespace

// delayMs bounds how long discovery waits for answers, and error receives miniupnpc's code. The
// device list returned is released with freeDevices.
UPNPDev* MiniUPnPcLibrary::discover(int delayMs, int* error) {
    return upnpDiscover(delayMs, MULTICAST_INTERFACE, MINISSDPD_SOCKET, UPNP_LOCAL_PORT_ANY, IPV6, TTL, error);
}

// lanAddr receives this host's address on the gateway's network, in a buffer of lanAddrLength
// bytes.
int MiniUPnPcLibrary::getValidIGD(UPNPDev* devices, UPNPUrls* urls, IGDdatas* data, char* lanAddr,
                                  int lanAddrLength) {
    return UPNP_GetValidIGD(devices, urls, data, lanAddr, lanAddrLength);
}

int MiniUPnPcLibrary::addPortMapping(const char* controlUrl, const char* serviceType, const char* externalPort,
                                     const char* internalPort, const char* internalClient,
                                     const char* description, const char* proto, const char* remoteHost,
                                     const char* leaseDuration) {
    return UPNP_AddPortMapping(controlUrl, serviceType, externalPort, internalPort, internalClient, description,
                               proto, remoteHost, leaseDuration);
}

// Frees the strings getValidIGD stored in urls, not the struct itself.
void MiniUPnPcLibrary::freeUrls(UPNPUrls* urls) {
    FreeUPNPUrls(urls);
}

void MiniUPnPcLibrary::freeDevices(UPNPDev* devices) {
    freeUPNPDevlist(devices);
}
