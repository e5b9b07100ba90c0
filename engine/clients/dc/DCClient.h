#pragma once

#include "netcore/ClientBase.h"

// Client-to-client connections. It opens no listener yet; registered so the
// rest of the engine can find it by name.
class DCClient : public ClientBase {
public:
    DCClient();
    ~DCClient() override;

    void Start() override;
    void Stop() override;
};
