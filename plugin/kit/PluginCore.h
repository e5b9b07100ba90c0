#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "NpapiTypes.h"

namespace npkit {

class BrowserHost;
class JSAPI;

// One plug-in object on a page: the base the plug-in's own core derives
// from. The kit makes it for each instance (NPP_New), gives it its host and
// the object element's parameters, calls onPluginReady, asks it once for
// its scripting object when the page first reaches for it, and calls
// shutdown when the instance ends.
//
// Threads: every hook runs on the browser's main thread. Worker threads may
// hold the core through weak references; the last reference may therefore
// go on a worker, so a core's destructor must not touch the browser.
class PluginCore : public std::enable_shared_from_this<PluginCore> {
public:
    PluginCore();
    virtual ~PluginCore();

    PluginCore(const PluginCore&) = delete;
    PluginCore& operator=(const PluginCore&) = delete;

    void setHost(std::shared_ptr<BrowserHost> host);
    std::shared_ptr<BrowserHost> host() const { return browserHost; }

    // The object element's attributes and parameters by name (names as the
    // page wrote them, lower case for HTML).
    void setParams(std::map<std::string, std::string> params);
    std::optional<std::string> getParam(const std::string& name) const;

    // NPP_SetWindow: where the plug-in sits and how big it is.
    virtual void SetWindow(const NPWindow& window) {}
    // NPP_HandleEvent: a platform event (an XEvent here); true when handled.
    virtual bool HandleEvent(void* event) { return false; }
    virtual void onPluginReady() {}
    virtual void shutdown() {}
    virtual std::shared_ptr<JSAPI> createJSAPI() = 0;
    virtual bool isWindowless() { return true; }

    // The scripting object, made by createJSAPI on first use.
    std::shared_ptr<JSAPI> getRootJSAPI();
    void releaseRootJSAPI();

private:
    std::shared_ptr<BrowserHost> browserHost;
    std::map<std::string, std::string> parameters;
    std::shared_ptr<JSAPI> rootJSAPI;
};

} // namespace npkit
