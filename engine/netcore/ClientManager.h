#pragma once

#include <string>

#include "CHash.h"
#include "Singleton.h"

class ClientBase;
class Poller;

// The registry of the engine's clients by name. It does not own them (the
// engine main class does). Registration runs on the start-up thread before
// the loop runs, unregistration at teardown, look-ups on the loop thread;
// nothing locks.
class ClientManager : public Singleton<ClientManager> {
public:
    ClientManager();
    ~ClientManager() override;

    // The loop that clients registered afterwards get.
    void setPoller(Poller* aPoller) { poller = aPoller; }
    Poller* getPoller() const { return poller; }

    // A name already taken leaves the registered client in place and the new
    // one neither stored nor started. Otherwise gives the client this
    // registry and loop, stores it and calls its Start.
    void RegisterClient(ClientBase* client);
    // Does nothing unless this very client is registered under its name;
    // otherwise clears its registry, calls its Stop and removes it.
    void UnRegisterClient(ClientBase* client);

    ClientBase* getClient(const std::string& name) const;

private:
    Poller* poller = nullptr;
    CHash<ClientBase*> clients;
};
