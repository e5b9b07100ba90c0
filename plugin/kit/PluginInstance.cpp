/*
 * Ties one NPP to its core and to a BrowserHost stamped with a new registry generation. The page
 * object for the scripting interface is made on first request and kept until destroy.
 */
#include "PluginInstance.h"

#include "Browser.h"
#include "BrowserHost.h"
#include "InstanceRegistry.h"
#include "PluginCore.h"
#include "ScriptableObject.h"

namespace npkit {

PluginInstance::PluginInstance(NPP npp, std::shared_ptr<PluginCore> core, std::map<std::string, std::string> params)
    : pluginCore(std::move(core)),
      host(std::make_shared<BrowserHost>(npp, InstanceRegistry::nextGeneration())) {
    InstanceRegistry::add(host);
    pluginCore->setHost(host);
    pluginCore->setParams(std::move(params));
}

PluginInstance::~PluginInstance() = default;

NPObject* PluginInstance::scriptableObject() {
    if (!scriptable) {
        auto api = pluginCore->getRootJSAPI();
        if (!api)
            return nullptr;
        scriptable = ScriptableObject::create(host, api);
        if (!scriptable)
            return nullptr;
    }
    // The kept page object holds the creation reference, and each call adds one more that the
    // browser owns.
    return Browser::functions().retainobject(scriptable);
}

void PluginInstance::destroy() {
    // The core shuts down first, while its host is still registered and alive.
    pluginCore->shutdown();
    InstanceRegistry::remove(host->generation());
    host->shutdown();
    if (scriptable) {
        Browser::functions().releaseobject(scriptable);
        scriptable = nullptr;
    }
    pluginCore->releaseRootJSAPI();
}

} // namespace npkit
