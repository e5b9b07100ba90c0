/*
 * Adapts the engine's registered hub and UDP clients to the search manager's hub interface. Each
 * call looks the clients up by name in the registry and downcasts them. A client that is missing
 * or of another type turns the call into a no-op, returning empty text or false.
 */
#include "search/HubClientSearchLink.h"

#include "clients/hub/HubClient.h"
#include "clients/udp/UDPClient.h"
#include "netcore/ClientManager.h"

HubClientSearchLink::HubClientSearchLink(ClientManager* aRegistry) : explicitRegistry(aRegistry) {}

ClientManager* HubClientSearchLink::registry() const {
    // Resolved on every call, so with no explicit registry the link follows whatever instance
    // ClientManager::instance() returns at that moment.
    return explicitRegistry ? explicitRegistry : ClientManager::instance();
}

HubClient* HubClientSearchLink::hubClient() const {
    return dynamic_cast<HubClient*>(registry()->getClient(HubClient::NAME));
}

UDPClient* HubClientSearchLink::udpClient() const {
    return dynamic_cast<UDPClient*>(registry()->getClient(UDPClient::NAME));
}

std::string HubClientSearchLink::nick() const {
    HubClient* hub = hubClient();
    return hub ? hub->Nick() : std::string();
}

std::string HubClientSearchLink::externalIp() const {
    HubClient* hub = hubClient();
    return hub ? hub->getExternalIp() : std::string();
}

bool HubClientSearchLink::write(const std::string& text) {
    HubClient* hub = hubClient();
    // False both when no hub client is registered and when its Write fails.
    return hub && hub->Write(text);
}

void HubClientSearchLink::attach(SearchResultReceiver* receiver) {
    // Both clients get the receiver, because results can arrive through the hub connection or by
    // UDP.
    if (HubClient* hub = hubClient())
        hub->setSearchResultReceiver(receiver);
    if (UDPClient* udp = udpClient())
        udp->setSearchResultReceiver(receiver);
}

void HubClientSearchLink::detach(SearchResultReceiver* receiver) {
    HubClient* hub = hubClient();
    if (hub && hub->getSearchResultReceiver() == receiver)
        hub->setSearchResultReceiver(nullptr);
    UDPClient* udp = udpClient();
    if (udp && udp->getSearchResultReceiver() == receiver)
        udp->setSearchResultReceiver(nullptr);
}
