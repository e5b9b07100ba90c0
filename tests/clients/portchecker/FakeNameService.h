#pragma once

// A name service for the port checker's tests: fixed answers, every query
// recorded, nothing sent anywhere. Answers are set before the loop runs;
// the queries are read on the loop thread (or after it stopped).

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "clients/portchecker/PortCheckerNameService.h"

namespace portcheck_test {

class FakeNameService : public PortCheckerNameService {
public:
    std::string lookupHost(const std::string& name) override {
        lookups.push_back(name);
        in_addr numeric;
        if (inet_pton(AF_INET, name.c_str(), &numeric) == 1)
            return name;
        auto found = hosts.find(name);
        return found == hosts.end() ? std::string() : found->second;
    }
    std::string reverseName(const std::string& ip) override {
        reverses.push_back(ip);
        auto found = reverse.find(ip);
        return found == reverse.end() ? std::string() : found->second;
    }
    bool querySrv(const std::string& name, std::string& response) override {
        queries.push_back(name);
        auto found = srv.find(name);
        if (found == srv.end())
            return false;
        response = found->second;
        return true;
    }

    std::map<std::string, std::string> hosts;   // name → address
    std::map<std::string, std::string> reverse; // ip → name
    std::map<std::string, std::string> srv;     // query name → raw answer
    std::vector<std::string> lookups;
    std::vector<std::string> reverses;
    std::vector<std::string> queries;
};

// DNS wire form of a name: length-prefixed labels and the root.
inline std::string dnsName(const std::string& name) {
    std::string wire;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        wire += static_cast<char>(dot - start);
        wire += name.substr(start, dot - start);
        start = dot + 1;
    }
    return wire + '\0';
}

inline std::string be16(unsigned value) {
    return std::string{static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
}

struct SrvRecord {
    uint16_t port;
    std::string target;
    unsigned type = ns_t_srv;
};

// A DNS answer to the SRV query for `question` holding these records.
inline std::string srvResponse(const std::string& question, const std::vector<SrvRecord>& records) {
    std::string message = be16(0x1234) + be16(0x8180) + be16(1) + be16(static_cast<unsigned>(records.size())) +
                          be16(0) + be16(0);
    message += dnsName(question) + be16(ns_t_srv) + be16(ns_c_in);
    for (const SrvRecord& record : records) {
        std::string data;
        if (record.type == ns_t_srv)
            data = be16(10) + be16(5) + be16(record.port) + dnsName(record.target);
        else
            data = dnsName(record.target);
        // The owner name points back at the question (offset 12).
        message += be16(0xc00c) + be16(record.type) + be16(ns_c_in) + be16(0) + be16(300) +
                   be16(static_cast<unsigned>(data.size())) + data;
    }
    return message;
}

} // namespace portcheck_test
