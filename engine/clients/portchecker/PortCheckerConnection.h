#pragma once

#include <cstdint>
#include <string>

#include <sys/time.h>

#include "DCParser.h"
#include "netcore/TCPBufferedSocket.h"

class PortCheckerClient;

// The connection that carries one port-check request to the service: an
// HTTP/1.0 GET naming the protocol, the port and the data to send back.
// The service answers on another channel (a new TCP connection to the
// engine, or a UDP datagram), so whatever comes back here is parsed with
// no handlers and ignored. Loop thread only.
class PortCheckerConnection : public TCPBufferedSocket {
public:
    static constexpr int PRIORITY = 2;
    static const char* const TIMEOUT_REASON; // "Timeout"

    PortCheckerConnection(bufferevent* bev, PortCheckerClient* aOwner, uint16_t aPort, const std::string& aProto,
                          const std::string& aData, const timeval& anAnswerTimeout);
    ~PortCheckerConnection() override;

    // The request line: the data is sent as a $PC command, its blank encoded.
    static std::string request(const std::string& proto, uint16_t port, const std::string& data);

    void Initialized() override;
    void timeoutOccurred() override;

private:
    PortCheckerClient* owner;
    uint16_t port;
    std::string proto;
    std::string data;
    timeval answerTimeout;
    DCParser dcParser;
};
