#pragma once

#include <cstdint>
#include <memory>

namespace npkit {

class BrowserHost;

// The live plug-in instances of the process by generation. Main-thread turns
// asked with NPN_PluginThreadAsyncCall carry only the generation, so a turn
// that the browser delivers after its instance has gone (or to a new
// instance at the same address) finds nothing and does nothing, and nothing
// is allocated for a turn that the browser drops.
class InstanceRegistry {
public:
    static uint64_t nextGeneration();
    static void add(const std::shared_ptr<BrowserHost>& host);
    static void remove(uint64_t generation);
    static std::shared_ptr<BrowserHost> find(uint64_t generation);

    // The function given to NPN_PluginThreadAsyncCall; userData is the
    // generation.
    static void runTurn(void* userData);
    static void* turnData(uint64_t generation);
};

} // namespace npkit
