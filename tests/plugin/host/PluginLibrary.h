#pragma once

// The plug-in library loaded with dlopen and initialised with a FakeBrowser's
// function table, the way a browser loads it for a page.

#include <map>
#include <string>

#include "FakeBrowser.h"
#include "kit/NpapiTypes.h"

namespace plugin_test {

class PluginLibrary {
public:
    PluginLibrary(const std::string& path, FakeBrowser& browser);

    bool loaded() const { return initialized; }
    const std::string& error() const { return failure; }

    const char* mimeDescription() const;
    std::string pluginName() const;

    // NPP_New for the plug-in's MIME type with the object element's
    // parameters; the instance is live for the browser from then on.
    NPError newInstance(NPP npp, const std::map<std::string, std::string>& params = {});
    // The browser stops delivering calls to it, then NPP_Destroy.
    NPError destroyInstance(NPP npp);
    // The instance's scripting object, with one reference for the caller.
    NPObject* scriptableObject(NPP npp);

private:
    FakeBrowser& browser;
    void* handle = nullptr;
    NPPluginFuncs plugin{};
    NP_GetMIMEDescriptionFunc getMimeDescription = nullptr;
    NP_GetValueFunc getValue = nullptr;
    bool initialized = false;
    std::string failure;
};

} // namespace plugin_test
