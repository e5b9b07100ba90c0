#pragma once

#include <map>
#include <memory>
#include <string>

#include "NpapiTypes.h"

namespace npkit {

class BrowserHost;
class PluginCore;

// Everything the kit keeps for one NPP: the plug-in's core, the host it
// sees, and the page object of its scripting interface. Lives from NPP_New
// to NPP_Destroy (the NPP's pdata points at it); main thread only.
class PluginInstance {
public:
    PluginInstance(NPP npp, std::shared_ptr<PluginCore> core, std::map<std::string, std::string> params);
    ~PluginInstance();

    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    PluginCore& core() { return *pluginCore; }

    // The scripting interface's page object with one reference for the
    // caller (the browser asks for it through NPP_GetValue), or null.
    NPObject* scriptableObject();

    // NPP_Destroy: the core shuts down, the page object and every page
    // object kept for the instance are released, calls still queued for it
    // are dropped.
    void destroy();

private:
    std::shared_ptr<PluginCore> pluginCore;
    std::shared_ptr<BrowserHost> host;
    NPObject* scriptable = nullptr;
};

} // namespace npkit
