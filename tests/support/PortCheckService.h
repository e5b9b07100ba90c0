#pragma once

// The port-check service stand-in (tests/portcheck_service/
// portcheck_service.py) as a child process on 127.0.0.1. Every wait on it
// is bounded.

#include <cstdint>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace portcheck_test {

class PortCheckService {
public:
    static const char* const PYTHON; // "/usr/bin/python3"

    // Script arguments, e.g. {"--mode", "drop"} or {"--udp", "wrong"}.
    explicit PortCheckService(const std::vector<std::string>& args = {});

    PortCheckService(const PortCheckService&) = delete;
    PortCheckService& operator=(const PortCheckService&) = delete;

    static bool available();
    bool started() const { return servicePort != 0; }
    uint16_t port() const { return servicePort; }

    // The next line the service printed that starts with prefix (prefix
    // removed); empty when none came within the time.
    std::string next(const std::string& prefix, int seconds = 20);

private:
    // Its destructor closes the service's input, which ends the service; a
    // stuck one is killed.
    ChildProcess process;
    uint16_t servicePort = 0;
};

} // namespace portcheck_test
