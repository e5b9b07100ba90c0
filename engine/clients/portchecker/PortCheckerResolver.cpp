#include "clients/portchecker/PortCheckerResolver.h"

#include <arpa/nameser.h>
#include <resolv.h>

const char* const PortCheckerResolver::LOCAL_HOST = "velmo-portcheck.local";
const char* const PortCheckerResolver::SRV_PREFIX = "_portchecker._tcp.";

PortCheckerResolver::PortCheckerResolver(PortCheckerNameService& aService, const std::string& aLocalHost,
                                         uint16_t aLocalPort)
    : service(aService), localHost(aLocalHost), localPort(aLocalPort) {}

// The address found is what the request connects to: looking the name up a
// second time for the connect would block the loop once more.
uint16_t PortCheckerResolver::checkLocal(std::string& name) const {
    const std::string address = service.lookupHost(localHost);
    if (address.empty())
        return 0;
    name = address;
    return localPort;
}

uint16_t PortCheckerResolver::resolve(const std::string& ip, std::string& name) const {
    if (const uint16_t port = checkLocal(name))
        return port;
    if (ip.empty() || ip == "0.0.0.0")
        return 0;
    const std::string reverse = service.reverseName(ip);
    if (reverse.empty())
        return 0;
    return walkUp(reverse, name);
}

std::string PortCheckerResolver::addressOf(const std::string& name) const {
    return name.empty() ? std::string() : service.lookupHost(name);
}

// A query that succeeds ends the walk even without an answer record: the
// domain exists and says there is no service.
uint16_t PortCheckerResolver::walkUp(std::string domain, std::string& name) const {
    std::string response;
    while (!service.querySrv(SRV_PREFIX + domain, response)) {
        const size_t dot = domain.find('.');
        if (dot == std::string::npos)
            return 0;
        domain.erase(0, dot + 1);
        if (domain.empty())
            return 0;
    }
    return readSrvAnswer(response, name);
}

uint16_t PortCheckerResolver::readSrvAnswer(const std::string& response, std::string& name) {
    ns_msg message;
    if (ns_initparse(reinterpret_cast<const u_char*>(response.data()), static_cast<int>(response.size()),
                     &message) < 0)
        return 0;
    const int answers = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < answers; ++i) {
        ns_rr record;
        if (ns_parserr(&message, ns_s_an, i, &record) < 0)
            return 0;
        // Priority, weight and port come before the target; other record
        // types (an alias on the way) are passed over.
        if (ns_rr_type(record) != ns_t_srv || ns_rr_rdlen(record) < 7)
            continue;
        const u_char* data = ns_rr_rdata(record);
        char target[NS_MAXDNAME];
        if (dn_expand(ns_msg_base(message), ns_msg_end(message), data + 6, target, sizeof(target)) < 0)
            return 0;
        const uint16_t port = ns_get16(data + 4);
        if (port == 0 || target[0] == '\0')
            return 0;
        name = target;
        return port;
    }
    return 0;
}
