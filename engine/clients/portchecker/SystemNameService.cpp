/*
 * Resolves names for the port checker through the system resolver: a host name to one numeric
 * address, dotted IPv4 text back to a host name, and an SRV query to its raw answer bytes. Every
 * failure comes back as an empty string or false rather than an exception.
 */
#include "clients/portchecker/SystemNameService.h"

#include <cstring>

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

std::string SystemNameService::lookupHost(const std::string& name) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    // A failed call and a successful one with an empty list both count as no result.
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found)
        return std::string();
    // The engine connects over IPv4 only: an IPv4 address is preferred.
    const addrinfo* chosen = found;
    // With no IPv4 entry, the first entry is used, whatever its family.
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            chosen = entry;
            break;
        }
    }
    char host[NI_MAXHOST] = {0};
    const int failed =
        getnameinfo(chosen->ai_addr, chosen->ai_addrlen, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
    // Freed only after getnameinfo, since chosen points into this list.
    freeaddrinfo(found);
    return failed ? std::string() : std::string(host);
}

std::string SystemNameService::reverseName(const std::string& ip) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    // Only IPv4 text is accepted; IPv6 or anything else gives an empty name.
    if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1)
        return std::string();
    char host[1025] = {0};
    char service[32] = {0};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&address), sizeof(address), host, sizeof(host), service,
                    sizeof(service), NI_NUMERICSERV) != 0)
        return std::string();
    return host;
}

bool SystemNameService::querySrv(const std::string& name, std::string& response) {
    unsigned char answer[ANSWER_BUFFER];
    const int length = res_query(name.c_str(), ns_c_in, ns_t_srv, answer, sizeof(answer));
    // res_query reports the answer's full length, which can exceed the buffer when the answer was
    // cut short, so such an answer counts as failure.
    if (length < 0 || length > ANSWER_BUFFER)
        return false;
    // The whole DNS message, header included, is copied unparsed.
    response.assign(reinterpret_cast<const char*>(answer), static_cast<size_t>(length));
    return true;
}
