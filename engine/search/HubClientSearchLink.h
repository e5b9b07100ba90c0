#pragma once

#include "search/SearchHubLink.h"

class ClientManager;
class HubClient;
class UDPClient;

// The search manager's hub: the clients registered as "HubClient" and
// "UDPClient". They are looked up at every call rather than once, so the
// link stays right when the engine registers its clients after the manager
// was created, or runs again with new ones. Without a hub client the engine
// has no nick and no external address, so nothing is sent.
class HubClientSearchLink : public SearchHubLink {
public:
    // Null: the engine's registry (ClientManager::instance()).
    explicit HubClientSearchLink(ClientManager* aRegistry = nullptr);

    std::string nick() const override;
    std::string externalIp() const override;
    bool write(const std::string& text) override;
    void attach(SearchResultReceiver* receiver) override;
    void detach(SearchResultReceiver* receiver) override;

private:
    ClientManager* registry() const;
    HubClient* hubClient() const;
    UDPClient* udpClient() const;

    ClientManager* explicitRegistry;
};
