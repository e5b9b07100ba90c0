/*
 * Keeps registered clients by name in the hash. Registration gives a client this registry and the
 * current loop before starting it. Unregistration clears the registry before calling Stop.
 */
#include "netcore/ClientManager.h"

#include "netcore/ClientBase.h"

ClientManager::ClientManager() = default;

ClientManager::~ClientManager() {
    clients.clear();
}

void ClientManager::RegisterClient(ClientBase* client) {
    if (!client || clients.find(client->Name()) != clients.end())
        return;
    client->setManager(this);
    client->setPoller(poller);
    clients.Add(client->Name(), client);
    client->Start();
}

void ClientManager::UnRegisterClient(ClientBase* client) {
    if (!client)
        return;
    auto found = clients.find(client->Name());
    // A different client object registered under the same name is left untouched.
    if (found == clients.end() || found->second != client)
        return;
    client->setManager(nullptr);
    client->Stop();
    clients.Del(client->Name());
}

ClientBase* ClientManager::getClient(const std::string& name) const {
    auto found = clients.find(name);
    return found == clients.end() ? nullptr : found->second;
}
