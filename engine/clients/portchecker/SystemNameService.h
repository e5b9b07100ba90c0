#pragma once

#include "clients/portchecker/PortCheckerNameService.h"

// The port checker's look-ups through the system: getaddrinfo,
// getnameinfo and the resolver library's res_query. Stateless; the calls
// block the calling thread.
class SystemNameService : public PortCheckerNameService {
public:
    // Room the SRV answer may take; a longer one counts as a failed query.
    static constexpr int ANSWER_BUFFER = 1024;

    std::string lookupHost(const std::string& name) override;
    std::string reverseName(const std::string& ip) override;
    bool querySrv(const std::string& name, std::string& response) override;
};
