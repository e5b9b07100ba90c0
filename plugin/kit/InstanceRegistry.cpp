/*
 * Maps each instance generation to a weak reference to its BrowserHost under one process-wide
 * mutex, and issues generations from an atomic counter. A main-thread turn carries only its
 * generation, held in the pointer value; runTurn runs the host's queued calls only while the entry
 * remains and the host still exists.
 */
#include "InstanceRegistry.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "BrowserHost.h"

namespace npkit {

namespace {

// Pre-incremented, so 0 is never issued and the first generation is 1.
std::atomic<uint64_t> lastGeneration{0};

std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

// Weak entries do not keep a host alive; find returns null for one that has expired.
std::unordered_map<uint64_t, std::weak_ptr<BrowserHost>>& hosts() {
    static std::unordered_map<uint64_t, std::weak_ptr<BrowserHost>> table;
    return table;
}

} // namespace

uint64_t InstanceRegistry::nextGeneration() {
    return ++lastGeneration;
}

void InstanceRegistry::add(const std::shared_ptr<BrowserHost>& host) {
    std::lock_guard<std::mutex> lock(registryMutex());
    hosts()[host->generation()] = host;
}

void InstanceRegistry::remove(uint64_t generation) {
    std::lock_guard<std::mutex> lock(registryMutex());
    hosts().erase(generation);
}

std::shared_ptr<BrowserHost> InstanceRegistry::find(uint64_t generation) {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = hosts().find(generation);
    return it == hosts().end() ? nullptr : it->second.lock();
}

void InstanceRegistry::runTurn(void* userData) {
    if (auto host = find(reinterpret_cast<uintptr_t>(userData)))
        host->runPendingCalls();
}

// The generation travels in the pointer's value itself, so a turn needs no allocation.
void* InstanceRegistry::turnData(uint64_t generation) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(generation));
}

} // namespace npkit
