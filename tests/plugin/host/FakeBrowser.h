#pragma once

// Plays the browser's part for a plug-in library loaded with dlopen: the
// browser's function table, a page with a window, a console and script
// objects, and the browser's main thread (the test's thread), which runs the
// calls plug-in threads ask for with NPN_PluginThreadAsyncCall.
//
// Like QtWebKit, calls asked for an NPP that is not live when their turn
// comes are dropped silently.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kit/NpapiTypes.h"

namespace plugin_test {

// A script value held by the test; page objects are retained while held.
struct PageValue {
    NPVariantType type = NPVariantType_Void;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::shared_ptr<NPObject> object;

    static PageValue of(const std::string& text);
    static PageValue of(const char* text) { return of(std::string(text)); }
    static PageValue of(double number);
    static PageValue of(bool value);
    static PageValue of(NPObject* object); // retains it
    bool isString() const { return type == NPVariantType_String; }
    bool isObject() const { return type == NPVariantType_Object && object; }
};

class FakeBrowser {
public:
    using Clock = std::chrono::steady_clock;

    FakeBrowser();
    ~FakeBrowser();

    static FakeBrowser& current();

    NPNetscapeFuncs* functions() { return &table; }

    // The page's objects. A function records the arguments of each call.
    NPObject* newFunction();
    NPObject* newArray(const std::vector<std::string>& items);
    const std::vector<std::vector<PageValue>>& callsOf(NPObject* function) const;
    // A plain page object's own property, or an array's element.
    PageValue propertyOf(NPObject* object, const std::string& name) const;
    std::vector<std::string> propertyNamesOf(NPObject* object) const;
    size_t lengthOf(NPObject* array) const;
    uint32_t referenceCount(NPObject* object) const { return object->referenceCount; }

    // Calls a scripting method as the page would; the message of an
    // exception it set goes to exception (empty when none).
    PageValue invoke(NPP npp, NPObject* object, const std::string& method, const std::vector<PageValue>& args,
                     std::string* exception = nullptr);
    PageValue getProperty(NPP npp, NPObject* object, const std::string& name, std::string* exception = nullptr);
    // Writes a scripting property as the page would; false when refused.
    bool setProperty(NPP npp, NPObject* object, const std::string& name, const PageValue& value,
                     std::string* exception = nullptr);
    // The member names a scripting object lists (for..in in the page).
    std::vector<std::string> memberNames(NPObject* object);

    // NPN_InvalidateRect calls: how many each instance asked for, and how
    // many came for an instance that was not live.
    size_t invalidations(NPP npp) const;
    size_t invalidationsOfDeadInstances() const;

    void setLive(NPP npp, bool live);
    bool windowless(NPP npp) const;
    void noteWindowed(NPP npp, bool windowed);

    // Runs queued main-thread calls until done() holds or the deadline.
    bool pumpUntil(const std::function<bool()>& done, Clock::time_point deadline);
    // Runs the calls queued so far.
    void pumpOnce();
    size_t queuedCalls() const;
    bool waitForQueuedCalls(size_t count, Clock::time_point deadline);

    std::vector<std::string> consoleLines() const;

    // The document the instances sit in: its location.href, and whether its
    // window is the top one (window.top is window) or a frame's. At first
    // velmo3's own page.
    void placeDocument(const std::string& href, bool topLevel);

    void release(NPObject* object);
    // A line the page's console.log received.
    void log(const std::string& line);

private:
    friend struct BrowserCallbacks;
    struct Call {
        NPP npp;
        void (*function)(void*);
        void* data;
    };

    void queue(NPP npp, void (*function)(void*), void* data);
    void noteInvalidation(NPP npp);

    NPNetscapeFuncs table{};
    NPObject* windowMember(NPIdentifier name) const;

    NPObject* window = nullptr;
    NPObject* console = nullptr;
    NPObject* outerWindow = nullptr; // window.top of a frame
    NPObject* location = nullptr;
    bool documentTopLevel = true;

    mutable std::mutex mutex;
    std::condition_variable queued;
    std::vector<Call> calls;
    std::set<NPP> liveInstances;
    std::map<NPP, bool> windowedByInstance;
    std::map<NPP, size_t> invalidationsByInstance;
    size_t deadInvalidations = 0;
    std::vector<std::string> console_;
    std::string lastException;
};

PageValue fromVariant(const NPVariant& variant);
// The NPVariant of value for passing to the plug-in; free with freeVariant.
NPVariant toVariant(const PageValue& value);
void freeVariant(NPVariant& variant);

} // namespace plugin_test
