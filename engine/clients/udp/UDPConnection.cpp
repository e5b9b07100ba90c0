/*
 * Handles the parsed datagrams of the engine's UDP socket: the constructor points the socket at
 * its own parser and registers the SR and PC handlers. Each handler looks up its target only when
 * a datagram arrives, so a receiver or port checker set later is still reached. Results carry the
 * sender's address.
 */
#include "clients/udp/UDPConnection.h"

#include "clients/hub/HubConnection.h"
#include "clients/hub/PortCheckerInterface.h"
#include "clients/hub/SearchResultReceiver.h"
#include "clients/udp/UDPClient.h"
#include "netcore/ClientManager.h"
#include "search/SearchResult.h"

namespace {
const char* const PORT_CHECKER = "PortChecker";
}

UDPConnection::UDPConnection(event* readEvent, UDPClient* aClient)
    : UDPBufferedSocket(readEvent), udpClient(aClient) {
    parser = &dcParser;
    AddHandler("SR", static_cast<ProtoFunction>(&UDPConnection::SR));
    AddHandler("PC", static_cast<ProtoFunction>(&UDPConnection::PortCheckerResponse));
}

UDPConnection::~UDPConnection() = default;

void UDPConnection::timeoutOccurred() {}

// The same result as a $SR through the hub, with the address it came from
// so that the search manager can bound what one sender gets stored.
void UDPConnection::SR(IParser::ParsedCommandBase* command) {
    SearchResultReceiver* receiver = udpClient->getSearchResultReceiver();
    // A result that arrives while no receiver is set is dropped.
    if (!receiver)
        return;
    SearchResult result =
        HubConnection::makeSearchResult(*static_cast<DCParser::SRCommand*>(command));
    result.setSenderIp(lastSender().toStr(false));
    receiver->SearchResultReceived(result);
}

void UDPConnection::PortCheckerResponse(IParser::ParsedCommandBase* command) {
    ClientManager* registry = udpClient->getManager();
    auto* checker =
        dynamic_cast<PortCheckerInterface*>(registry ? registry->getClient(PORT_CHECKER) : nullptr);
    // Without a manager, or without a PortChecker client that implements the interface, the answer
    // is dropped.
    if (!checker)
        return;
    const std::string& data = static_cast<DCParser::PortCheckerCommand*>(command)->checkData;
    // An empty payload is passed on as the word "empty", so the checker never gets an empty
    // string.
    checker->returnedUdpData(data.empty() ? "empty" : data);
}
