#pragma once

#include "netcore/ClientBase.h"

// The connection to the hub. It connects nowhere yet and looks for no UPnP
// gateway: the engine (and every test that runs it) sends nothing off the
// machine until the hub protocol is built. Registered so the rest of the
// engine can find it by name.
class HubClient : public ClientBase {
public:
    HubClient();
    ~HubClient() override;

    void Start() override;
    void Stop() override;
};
