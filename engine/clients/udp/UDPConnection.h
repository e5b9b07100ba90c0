#pragma once

#include "DCParser.h"
#include "netcore/UDPBufferedSocket.h"

class UDPClient;

// The UDP socket's datagrams, parsed as NMDC commands: $SR results of the
// engine's active searches go to the client's search-result receiver, $PC
// port-check answers to the port checker. Every other command is ignored;
// the sender's address goes with each result. Loop thread only.
class UDPConnection : public UDPBufferedSocket {
public:
    UDPConnection(event* readEvent, UDPClient* aClient);
    ~UDPConnection() override;

    void timeoutOccurred() override;

private:
    void SR(IParser::ParsedCommandBase* command);
    void PortCheckerResponse(IParser::ParsedCommandBase* command);

    UDPClient* udpClient;
    DCParser dcParser;
};
