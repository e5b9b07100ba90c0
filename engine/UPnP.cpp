/*
 * Wraps a UPnP library: Init discovers devices and keeps them, with the gateway's URLs, only when
 * a connected gateway is found. AddRedirect then maps a port to this host's LAN address. The
 * destructor frees both, but only after a successful Init.
 */
#include "UPnP.h"

#include <string>

namespace {

// The only getValidIGD result Init accepts.
const int CONNECTED_GATEWAY = 1;

} // namespace

UPnP::UPnP(UPnPLibrary& aLibrary) : library(aLibrary) {}

UPnP::~UPnP() {
    if (!ready)
        return;
    library.freeUrls(&urls);
    library.freeDevices(devices);
}

bool UPnP::Init() {
    if (ready)
        return true;
    int error = 0;
    devices = library.discover(DISCOVERY_MSEC, &error);
    if (!devices)
        return false;
    const int found = library.getValidIGD(devices, &urls, &data, lanAddress, sizeof(lanAddress));
    if (found != CONNECTED_GATEWAY) {
        // A device that is no usable gateway has still had its URLs filled.
        if (found > 0)
            library.freeUrls(&urls);
        library.freeDevices(devices);
        devices = nullptr;
        urls = UPNPUrls{};
        return false;
    }
    ready = true;
    return true;
}

bool UPnP::AddRedirect(int port, Proto proto, const char* description, int leaseSeconds) {
    if (!ready)
        return false;
    const std::string portText = std::to_string(port);
    const std::string lease = std::to_string(leaseSeconds);
    // The same port number is used outside and inside, and only a library result of 0 counts as
    // success.
    return library.addPortMapping(urls.controlURL, data.first.servicetype, portText.c_str(), portText.c_str(),
                                  lanAddress, description, Proto2Str(proto), nullptr, lease.c_str()) == 0;
}

const char* UPnP::Proto2Str(int proto) {
    return proto ? "TCP" : "UDP";
}
