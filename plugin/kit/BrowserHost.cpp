#include "BrowserHost.h"

#include "Browser.h"
#include "InstanceRegistry.h"

namespace npkit {

BrowserHost::BrowserHost(NPP anNpp, uint64_t generation) : npp(anNpp), instanceGeneration(generation) {}

// Nothing of the browser is touched here: the last reference may go on a
// worker thread, after shutdown has given everything back on the main thread.
BrowserHost::~BrowserHost() = default;

NPP BrowserHost::instance() const {
    std::lock_guard<std::mutex> lock(mutex);
    return alive ? npp : nullptr;
}

bool BrowserHost::isAlive() const {
    std::lock_guard<std::mutex> lock(mutex);
    return alive;
}

bool BrowserHost::scheduleOnMainThread(std::function<void()> call) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (alive) {
            pendingCalls.push_back(std::move(call));
            requestTurn();
            return true;
        }
    }
    // Dropped outside the lock: what the call holds may come back here.
    call = nullptr;
    return false;
}

// Under the mutex, which keeps the instance from ending meanwhile: the
// browser accepts the request only for a live NPP.
void BrowserHost::requestTurn() {
    if (turnRequested)
        return;
    turnRequested = true;
    Browser::functions().pluginthreadasynccall(npp, &InstanceRegistry::runTurn,
                                               InstanceRegistry::turnData(instanceGeneration));
}

void BrowserHost::runPendingCalls() {
    std::vector<std::function<void()>> calls;
    std::vector<NPObject*> releases;
    {
        std::lock_guard<std::mutex> lock(mutex);
        turnRequested = false;
        if (!alive)
            return;
        calls.swap(pendingCalls);
        releases.swap(pendingReleases);
    }
    for (auto& call : calls) {
        // A call for an instance that ended during an earlier call is
        // dropped like the rest of its queue.
        if (!isAlive())
            break;
        call();
    }
    calls.clear();
    for (NPObject* object : releases)
        releaseNow(object);
}

void BrowserHost::setEnableHtmlLog(bool enabled) {
    logEnabled = enabled;
}

void BrowserHost::htmlLog(const std::string& message) {
    if (!logEnabled)
        return;
    if (Browser::isMainThread()) {
        logNow(message);
        return;
    }
    auto self = shared_from_this();
    scheduleOnMainThread([self, message] { self->logNow(message); });
}

// console.log(message) in the page; a page without a console logs nothing.
void BrowserHost::logNow(const std::string& message) {
    NPP instanceNow = instance();
    NPObject* window = windowObject();
    if (!instanceNow || !window)
        return;
    const NPNetscapeFuncs& browser = Browser::functions();
    NPVariant console;
    if (browser.getproperty(instanceNow, window, Browser::identifier("console"), &console)) {
        if (console.type == NPVariantType_Object) {
            NPVariant text;
            text.type = NPVariantType_String;
            text.value.stringValue.UTF8Characters = message.c_str();
            text.value.stringValue.UTF8Length = static_cast<uint32_t>(message.size());
            NPVariant result;
            if (browser.invoke(instanceNow, console.value.objectValue, Browser::identifier("log"), &text, 1,
                               &result))
                browser.releasevariantvalue(&result);
        }
        browser.releasevariantvalue(&console);
    }
    browser.releaseobject(window);
}

NPObject* BrowserHost::windowObject() const {
    NPP instanceNow = instance();
    NPObject* window = nullptr;
    if (!instanceNow ||
        Browser::functions().getvalue(instanceNow, NPNVWindowNPObject, &window) != NPERR_NO_ERROR)
        return nullptr;
    return window;
}

void BrowserHost::retainObject(NPObject* object) {
    Browser::functions().retainobject(object);
    std::lock_guard<std::mutex> lock(mutex);
    ++retained[object];
}

void BrowserHost::releaseObject(NPObject* object) {
    if (Browser::isMainThread()) {
        releaseNow(object);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (!alive)
        return; // shutdown released it already
    pendingReleases.push_back(object);
    requestTurn();
}

void BrowserHost::releaseNow(NPObject* object) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = retained.find(object);
        if (it == retained.end())
            return; // shutdown released it already
        if (--it->second == 0)
            retained.erase(it);
    }
    Browser::functions().releaseobject(object);
}

void BrowserHost::shutdown() {
    std::vector<std::function<void()>> calls;
    std::unordered_map<NPObject*, unsigned> objects;
    {
        std::lock_guard<std::mutex> lock(mutex);
        alive = false;
        calls.swap(pendingCalls);
        pendingReleases.clear();
        objects.swap(retained);
    }
    calls.clear();
    for (const auto& [object, count] : objects)
        for (unsigned i = 0; i < count; ++i)
            Browser::functions().releaseobject(object);
}

} // namespace npkit
