#pragma once

#include <string>

// The name look-ups the port checker makes to find its service: the local
// multicast-DNS host, the reverse name of the engine's external address and
// the DNS service records under it. All of them block the calling thread
// while they run, so the port checker calls them on its look-up thread.
//
// The engine uses standard(), which is the system's resolver unless a host
// program installs another before the engine starts; test programs install
// one that never leaves the machine.
class PortCheckerNameService {
public:
    virtual ~PortCheckerNameService() = default;

    // An address of the host as numeric text (IPv4 when it has one); empty
    // when the name does not resolve. Numeric text resolves to itself.
    virtual std::string lookupHost(const std::string& name) = 0;
    // The DNS name of the dotted IPv4 address, the address text itself when
    // it has none, empty when the look-up fails.
    virtual std::string reverseName(const std::string& ip) = 0;
    // The raw answer to an SRV query of class IN for the name; false when the
    // query fails (no such name, no server, ...).
    virtual bool querySrv(const std::string& name, std::string& response) = 0;

    static PortCheckerNameService& standard();
    // Null restores the system's resolver. Not owned; call before the engine
    // starts.
    static void setStandard(PortCheckerNameService* service);
};
