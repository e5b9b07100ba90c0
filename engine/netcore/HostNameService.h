#pragma once

#include <cstdint>
#include <string>

// How the event loop turns a host name into an IPv4 address for an
// outgoing connection. The look-up blocks, so the loop runs it on its
// look-up thread (LookupThread), never on the loop thread.
//
// The engine uses standard(), which is the system's resolver unless a host
// program installs another before the engine starts; test programs install
// one that never leaves the machine.
class HostNameService {
public:
    virtual ~HostNameService() = default;

    // The host's first IPv4 address in host byte order; false when it has
    // none. Called on a look-up thread; must be safe from several at once.
    virtual bool lookupIpv4(const std::string& name, uint32_t& ip) = 0;

    static HostNameService& standard();
    // Null restores the system's resolver. Not owned; it must outlive every
    // look-up, including one still running when its engine has gone.
    static void setStandard(HostNameService* service);
};
