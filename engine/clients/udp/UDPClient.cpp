#include "clients/udp/UDPClient.h"

#include "Settings.h"
#include "clients/hub/HubClient.h"
#include "clients/udp/UDPConnection.h"
#include "netcore/ClientManager.h"
#include "netcore/Poller.h"

const char* const UDPClient::NAME = "UDPClient";

namespace {
const int ALL_INTERFACES = 0;
}

UDPClient::UDPClient() : ClientBase(NAME) {}

// ClientBase deletes the socket.
UDPClient::~UDPClient() = default;

void UDPClient::Start() {
    if (InitUDPPort(static_cast<uint16_t>(Settings::instance()->get(Settings::UDP_PORT))))
        return;
    ClientBase* hub = manager ? manager->getClient(HubClient::NAME) : nullptr;
    if (auto* hubClient = dynamic_cast<HubClient*>(hub))
        hubClient->Mode(HubClient::Passive);
}

// The socket stays until the client is destroyed.
void UDPClient::Stop() {}

Socket* UDPClient::InitConnection(event* ev) {
    bound = new UDPConnection(ev, this);
    return bound;
}

bool UDPClient::InitUDPPort(uint16_t port) {
    if (!_poller)
        return false;
    if (!bind(port) && (port == 0 || !bind(0)))
        return false;
    if (connection)
        DeleteConnection(connection);
    connection = bound;
    bound = nullptr;
    return true;
}

bool UDPClient::bind(uint16_t port) {
    bound = nullptr;
    return _poller->AddUDPListener(ALL_INTERFACES, port, this) >= 0 && bound;
}

uint16_t UDPClient::getUDPPort() const {
    return connection ? connection->localAddr().Port() : 0;
}

bool UDPClient::SendTo(const std::string& text, uint32_t ip, uint16_t port) {
    return connection && connection->SendTo(text, static_cast<int>(ip), port) > 0;
}
