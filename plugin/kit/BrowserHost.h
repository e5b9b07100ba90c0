#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "NpapiTypes.h"

namespace npkit {

// The browser as one plug-in instance sees it: a way onto the main thread,
// the page's console, and the page objects the instance keeps alive.
//
// Threads: made and shut down on the main thread (NPP_New, NPP_Destroy);
// scheduleOnMainThread, htmlLog and releaseObject may be called from any
// thread. The mutex guards the alive flag and the queues; it is never held
// while a queued call runs or while the browser releases an object.
//
// An instance is known by its generation, never by its NPP: the browser may
// give a new instance the address of a destroyed one, and a call queued for
// the old one must not reach the new one.
class BrowserHost : public std::enable_shared_from_this<BrowserHost> {
public:
    BrowserHost(NPP npp, uint64_t generation);
    ~BrowserHost();

    BrowserHost(const BrowserHost&) = delete;
    BrowserHost& operator=(const BrowserHost&) = delete;

    uint64_t generation() const { return instanceGeneration; }
    // Main thread; null once the instance has gone.
    NPP instance() const;
    bool isAlive() const;

    // Any thread: runs call on the main thread soon, if the instance still
    // lives then. False when it has gone already (call is dropped).
    bool scheduleOnMainThread(std::function<void()> call);

    // Console logging into the page's console; off until enabled. htmlLog
    // may be called from any thread (it goes through the main thread).
    void setEnableHtmlLog(bool enabled);
    bool isHtmlLogEnabled() const { return logEnabled.load(); }
    void htmlLog(const std::string& message);

    // Main thread: the page object stays alive for this instance until
    // releaseObject (any thread) or the instance's end releases it.
    void retainObject(NPObject* object);
    void releaseObject(NPObject* object);

    // Main thread: the page's window object, retained for the caller.
    NPObject* windowObject() const;

    // Main thread, when the instance ends: drops queued calls and releases
    // every page object still kept for it.
    void shutdown();
    // Main thread: what the browser's main-thread turn runs.
    void runPendingCalls();

private:
    void requestTurn();
    void logNow(const std::string& message);
    void releaseNow(NPObject* object);

    mutable std::mutex mutex;
    NPP npp;
    const uint64_t instanceGeneration;
    bool alive = true;
    bool turnRequested = false;
    std::atomic<bool> logEnabled{false};
    std::vector<std::function<void()>> pendingCalls;
    std::vector<NPObject*> pendingReleases;
    // How often each page object was retained for this instance.
    std::unordered_map<NPObject*, unsigned> retained;
};

} // namespace npkit
