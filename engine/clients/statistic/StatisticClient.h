#pragma once

#include "netcore/ClientBase.h"

// The engine's usage statistics. Registered so the rest of the engine can
// find it by name; it sends no reports yet and owns no connection.
class StatisticClient : public ClientBase {
public:
    StatisticClient();
    ~StatisticClient() override;

    void Start() override;
    void Stop() override;
};
