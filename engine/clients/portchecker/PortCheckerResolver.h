#pragma once

#include <cstdint>
#include <string>

#include "clients/portchecker/PortCheckerNameService.h"

// Finds the port-checker service: the fixed host of the local multicast-DNS
// domain when it resolves, else the target of the "_portchecker._tcp." SRV
// record under the reverse name of the engine's external address or, while
// those queries fail, under each of its parent domains. Beyond the name
// service it uses it keeps no state. Every look-up blocks the calling
// thread: the port checker's look-up thread.
class PortCheckerResolver {
public:
    static const char* const LOCAL_HOST; // the operators' service on the local network
    static constexpr uint16_t LOCAL_PORT = 80;
    static const char* const SRV_PREFIX; // "_portchecker._tcp."

    // The local service's host and port are given only by tests.
    explicit PortCheckerResolver(PortCheckerNameService& aService = PortCheckerNameService::standard(),
                                 const std::string& aLocalHost = LOCAL_HOST, uint16_t aLocalPort = LOCAL_PORT);

    // The local service's port when its host resolves, and name set to the
    // address to connect to; else 0 and name unchanged.
    uint16_t checkLocal(std::string& name) const;
    // The local service first; then, for a known external ip, the SRV walk.
    // The service's port with name set to its host, or 0 (name unchanged).
    uint16_t resolve(const std::string& ip, std::string& name) const;
    // The address of the service's host as numeric text, empty when it does
    // not resolve.
    std::string addressOf(const std::string& name) const;

    // The target and port of the first SRV record of a DNS answer; 0 when
    // it has none or cannot be read.
    static uint16_t readSrvAnswer(const std::string& response, std::string& name);

private:
    uint16_t walkUp(std::string domain, std::string& name) const;

    PortCheckerNameService& service;
    std::string localHost;
    uint16_t localPort;
};
