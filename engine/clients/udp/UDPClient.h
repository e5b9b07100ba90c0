#pragma once

#include "netcore/ClientBase.h"

// The UDP socket for search results. It opens no socket yet; registered so
// the rest of the engine can find it by name.
class UDPClient : public ClientBase {
public:
    UDPClient();
    ~UDPClient() override;

    void Start() override;
    void Stop() override;
};
