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
    // mimeType: the type the page's object elements ask for.
    PluginLibrary(const std::string& path, FakeBrowser& browser, std::string mimeType = "application/x-velmo");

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
    // NPP_SetWindow and NPP_HandleEvent, as the browser lays out and paints.
    NPError setWindow(NPP npp, NPWindow& window);
    int16_t handleEvent(NPP npp, void* event);

private:
    FakeBrowser& browser;
    std::string type;
    void* handle = nullptr;
    NPPluginFuncs plugin{};
    NP_GetMIMEDescriptionFunc getMimeDescription = nullptr;
    NP_GetValueFunc getValue = nullptr;
    bool initialized = false;
    std::string failure;
};

} // namespace plugin_test
