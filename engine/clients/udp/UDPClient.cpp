#include "clients/udp/UDPClient.h"

#include "Settings.h"
#include "clients/hub/HubClient.h"
#include "clients/udp/UDPConnection.h"
#include "netcore/ClientManager.h"
#include "netcore/NetworkAddr.h"
#include "netcore/Poller.h"

const char* const UDPClient::NAME = "UDPClient";

namespace {

// The address of the client-to-client listener (the setting BindAddress):
// searches and their answers are reachable where transfers are, and a
// BindAddress that keeps the engine off other interfaces keeps this port
// off them too. Anything that is no IPv4 address means every interface,
// as for the listener.
int bindIp() {
    const NetworkAddr bind(Settings::instance()->get(Settings::BIND_ADDRESS), 0);
    return bind.Ip() == -1 ? 0 : bind.Ip();
}

} // namespace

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
    return _poller->AddUDPListener(bindIp(), port, this) >= 0 && bound;
}

uint16_t UDPClient::getUDPPort() const {
    return connection ? connection->localAddr().Port() : 0;
}

bool UDPClient::SendTo(const std::string& text, uint32_t ip, uint16_t port) {
    return connection && connection->SendTo(text, static_cast<int>(ip), port) > 0;
}
