#include "PluginLibrary.h"

#include <vector>

#include <dlfcn.h>

namespace plugin_test {

PluginLibrary::PluginLibrary(const std::string& path, FakeBrowser& aBrowser, std::string mimeType)
    : browser(aBrowser), type(std::move(mimeType)) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        failure = dlerror();
        return;
    }
    auto initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(handle, "NP_Initialize"));
    getMimeDescription = reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(handle, "NP_GetMIMEDescription"));
    getValue = reinterpret_cast<NP_GetValueFunc>(dlsym(handle, "NP_GetValue"));
    if (!initialize || !getMimeDescription || !getValue || !dlsym(handle, "NP_Shutdown")) {
        failure = "an NP_ entry point is missing";
        return;
    }
    plugin.size = sizeof(plugin);
    const NPError result = initialize(browser.functions(), &plugin);
    if (result != NPERR_NO_ERROR) {
        failure = "NP_Initialize failed with " + std::to_string(result);
        return;
    }
    initialized = true;
}

const char* PluginLibrary::mimeDescription() const {
    return getMimeDescription();
}

std::string PluginLibrary::pluginName() const {
    const char* name = nullptr;
    return getValue(nullptr, NPPVpluginNameString, &name) == NPERR_NO_ERROR && name ? name : "";
}

NPError PluginLibrary::newInstance(NPP npp, const std::map<std::string, std::string>& params) {
    std::vector<std::string> names, values;
    for (const auto& [name, value] : params) {
        names.push_back(name);
        values.push_back(value);
    }
    std::vector<char*> argn, argv;
    for (size_t i = 0; i < names.size(); ++i) {
        argn.push_back(names[i].data());
        argv.push_back(values[i].data());
    }
    browser.setLive(npp, true);
    const NPError result = plugin.newp(type.data(), npp, 1, static_cast<int16_t>(argn.size()), argn.data(),
                                       argv.data(), nullptr);
    if (result != NPERR_NO_ERROR)
        browser.setLive(npp, false);
    return result;
}

NPError PluginLibrary::destroyInstance(NPP npp) {
    browser.setLive(npp, false);
    return plugin.destroy(npp, nullptr);
}

NPError PluginLibrary::setWindow(NPP npp, NPWindow& window) {
    return plugin.setwindow(npp, &window);
}

int16_t PluginLibrary::handleEvent(NPP npp, void* event) {
    return plugin.event(npp, event);
}

NPObject* PluginLibrary::scriptableObject(NPP npp) {
    NPObject* object = nullptr;
    if (plugin.getvalue(npp, NPPVpluginScriptableNPObject, &object) != NPERR_NO_ERROR)
        return nullptr;
    return object;
}

} // namespace plugin_test
