// The library's exported NPAPI entry points and the instance functions the
// browser calls through the table NP_Initialize fills. All of them run on the
// browser's main thread.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "Browser.h"
#include "FactoryBase.h"
#include "NpapiTypes.h"
#include "PluginCore.h"
#include "PluginInstance.h"

// Gives the four NP_ functions below C linkage and default visibility, so the browser finds them
// by their plain names even when the library hides its other symbols.
#define NPKIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace npkit {

namespace {

// Set by NP_Initialize and cleared by NP_Shutdown, so globalPluginInitialize runs once however
// often the browser initialises, and globalPluginDeinitialize runs only after an initialise.
bool globallyInitialized = false;

// The strings handed to the browser must outlive every call: kept here from
// the first use to the end of the process.
const std::string& mimeDescriptionText() {
    // The factory is asked once, on first use, and this string's c_str() then stays valid until
    // the process ends, as the pointer NP_GetMIMEDescription returns must.
    static const std::string text = getFactoryInstance()->mimeDescription();
    return text;
}

const std::string& pluginNameText() {
    static const std::string text = getFactoryInstance()->pluginName();
    return text;
}

const std::string& pluginDescriptionText() {
    static const std::string text = getFactoryInstance()->pluginDescription();
    return text;
}

// The instance newInstance stored in pdata; null for a null NPP or once destroyInstance has
// cleared pdata.
PluginInstance* instanceOf(NPP npp) {
    return npp ? static_cast<PluginInstance*>(npp->pdata) : nullptr;
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Attribute names are lower-cased, a null value becomes an empty string, a null name is skipped,
// and a later name equal in case-folded form wins: argn {"Src","SRC"}, argv {"a","b"} gives
// {"src":"b"}.
std::map<std::string, std::string> parametersOf(int16_t argc, char* argn[], char* argv[]) {
    std::map<std::string, std::string> params;
    for (int16_t i = 0; i < argc; ++i) {
        if (argn && argn[i])
            params[lowerCase(argn[i])] = argv && argv[i] ? argv[i] : "";
    }
    return params;
}

// Shared by NP_GetValue and the instance getValue: value must point at a const char* slot, which
// receives a pointer to a process-long string; any other variable gives NPERR_INVALID_PARAM.
NPError pluginNameValue(NPPVariable variable, void* value) {
    switch (variable) {
    case NPPVpluginNameString:
        *static_cast<const char**>(value) = pluginNameText().c_str();
        return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
        *static_cast<const char**>(value) = pluginDescriptionText().c_str();
        return NPERR_NO_ERROR;
    default:
        return NPERR_INVALID_PARAM;
    }
}

// A null MIME type is passed to the factory as an empty string; a null core or any std::exception
// fails the instance with NPERR_GENERIC_ERROR.
NPError newInstance(NPMIMEType pluginType, NPP npp, uint16_t, int16_t argc, char* argn[], char* argv[],
                    NPSavedData*) {
    if (!npp)
        return NPERR_INVALID_INSTANCE_ERROR;
    try {
        std::shared_ptr<PluginCore> core = getFactoryInstance()->createPlugin(pluginType ? pluginType : "");
        if (!core)
            return NPERR_GENERIC_ERROR;
        // Null sets NPPVpluginWindowBool to false and 1 sets NPPVpluginTransparentBool to true.
        if (core->isWindowless()) {
            // The browser reads a boolean from the pointer's value.
            Browser::functions().setvalue(npp, NPPVpluginWindowBool, nullptr);
            Browser::functions().setvalue(npp, NPPVpluginTransparentBool, reinterpret_cast<void*>(1));
        }
        auto* instance = new PluginInstance(npp, core, parametersOf(argc, argn, argv));
        // pdata is set before onPluginReady, so entry points the browser calls during it find the
        // instance.
        npp->pdata = instance;
        core->onPluginReady();
        return NPERR_NO_ERROR;
    } catch (const std::exception&) {
        return NPERR_GENERIC_ERROR;
    }
}

// pdata is cleared before destroy, so no entry point reached meanwhile sees an instance being torn
// down; no saved data is ever handed back.
NPError destroyInstance(NPP npp, NPSavedData** save) {
    if (save)
        *save = nullptr;
    PluginInstance* instance = instanceOf(npp);
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    npp->pdata = nullptr;
    instance->destroy();
    delete instance;
    return NPERR_NO_ERROR;
}

// Windows reach the core only while the instance exists; a null window is ignored, and success is
// reported either way.
NPError setWindow(NPP npp, NPWindow* window) {
    PluginInstance* instance = instanceOf(npp);
    if (instance && window)
        instance->core().SetWindow(*window);
    return NPERR_NO_ERROR;
}

// The plug-in takes no data from the page.
NPError newStream(NPP, NPMIMEType, NPStream*, NPBool, uint16_t*) {
    return NPERR_GENERIC_ERROR;
}

NPError destroyStream(NPP, NPStream*, NPReason) {
    return NPERR_NO_ERROR;
}

void streamAsFile(NPP, NPStream*, const char*) {}

// Together with newStream's refusal, writeReady's 0 and write's -1 tell the browser that no stream
// data is accepted.
int32_t writeReady(NPP, NPStream*) {
    return 0;
}

int32_t write(NPP, NPStream*, int32_t, int32_t, void*) {
    return -1;
}

void print(NPP, NPPrint*) {}

// 1 only when the core reports that it handled the event; an unknown instance gives 0.
int16_t handleEvent(NPP npp, void* event) {
    PluginInstance* instance = instanceOf(npp);
    return instance && instance->core().HandleEvent(event) ? 1 : 0;
}

void urlNotify(NPP, const char*, NPReason, void*) {}

// A null value pointer is refused before any variable is looked at; a null scriptable object is
// reported as NPERR_GENERIC_ERROR, and so is any variable not listed.
NPError getValue(NPP npp, NPPVariable variable, void* value) {
    if (!value)
        return NPERR_INVALID_PARAM;
    switch (variable) {
    case NPPVpluginNameString:
    case NPPVpluginDescriptionString:
        return pluginNameValue(variable, value);
    case NPPVpluginNeedsXEmbed:
        *static_cast<NPBool*>(value) = 0;
        return NPERR_NO_ERROR;
    case NPPVpluginScriptableNPObject: {
        PluginInstance* instance = instanceOf(npp);
        if (!instance)
            return NPERR_INVALID_INSTANCE_ERROR;
        NPObject* object = instance->scriptableObject();
        *static_cast<NPObject**>(value) = object;
        return object ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
    }
    default:
        return NPERR_GENERIC_ERROR;
    }
}

NPError setValue(NPP, NPNVariable, void*) {
    return NPERR_GENERIC_ERROR;
}

// Accepts the table only when its major version (the high byte) is not newer than the kit's and it
// is long enough to hold pluginthreadasynccall; install copies only the first size bytes.
bool browserTableUsable(const NPNetscapeFuncs* browser) {
    const size_t needed = offsetof(NPNetscapeFuncs, pluginthreadasynccall) + sizeof(browser->pluginthreadasynccall);
    return (browser->version >> 8) <= NP_VERSION_MAJOR && browser->size >= needed;
}

void fillPluginTable(NPPluginFuncs* plugin) {
    // The kit's major version goes in the high byte.
    plugin->version = (NP_VERSION_MAJOR << 8) | 27;
    plugin->newp = newInstance;
    plugin->destroy = destroyInstance;
    plugin->setwindow = setWindow;
    plugin->newstream = newStream;
    plugin->destroystream = destroyStream;
    plugin->asfile = streamAsFile;
    plugin->writeready = writeReady;
    plugin->write = write;
    plugin->print = print;
    plugin->event = handleEvent;
    plugin->urlnotify = urlNotify;
    plugin->javaClass = nullptr;
    plugin->getvalue = getValue;
    plugin->setvalue = setValue;
}

} // namespace

} // namespace npkit

using namespace npkit;

// Every check comes before install, so a failing call leaves the recorded table and main thread as
// they were; a plug-in table of size zero is accepted, and any other size must reach setvalue.
NPKIT_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browser, NPPluginFuncs* plugin) {
    if (!browser || !plugin)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    if (!browserTableUsable(browser))
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    if (plugin->size != 0 && plugin->size < offsetof(NPPluginFuncs, setvalue) + sizeof(plugin->setvalue))
        return NPERR_INVALID_FUNCTABLE_ERROR;
    Browser::install(browser);
    fillPluginTable(plugin);
    // A repeated NP_Initialize refreshes both tables and the main thread, but does not initialise
    // the factory again.
    if (!globallyInitialized) {
        getFactoryInstance()->globalPluginInitialize();
        globallyInitialized = true;
    }
    return NPERR_NO_ERROR;
}

// Clearing the flag lets a later NP_Initialize run globalPluginInitialize again.
NPKIT_EXPORT NPError NP_Shutdown() {
    if (globallyInitialized) {
        getFactoryInstance()->globalPluginDeinitialize();
        globallyInitialized = false;
    }
    return NPERR_NO_ERROR;
}

NPKIT_EXPORT const char* NP_GetMIMEDescription() {
    return mimeDescriptionText().c_str();
}

// A library-wide query without an instance; only the name and description are answered.
NPKIT_EXPORT NPError NP_GetValue(void*, NPPVariable variable, void* value) {
    if (!value)
        return NPERR_INVALID_PARAM;
    return pluginNameValue(variable, value);
}
