#pragma once

#include "netcore/ClientBase.h"

// Decides between active and passive mode by asking an outside service
// whether the engine's ports can be reached. It does no checks yet: it is
// registered only so the rest of the engine can find it by name.
class PortChecker : public ClientBase {
public:
    PortChecker();
    ~PortChecker() override;

    void Start() override;
    void Stop() override;
};
