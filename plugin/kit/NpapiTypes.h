#pragma once

// The binary interface between an NPAPI browser and a plug-in on Unix, as far
// as this kit uses it. No header for it is packaged on this platform, so the
// layouts are declared here; they must match the browser's byte for byte:
// the tables are read by position, so every slot up to the last one used is
// present, and slots the kit never calls are kept as untyped placeholders.

#include <cstdint>

extern "C" {

typedef int16_t NPError;
typedef int16_t NPReason;
typedef unsigned char NPBool;
typedef char NPUTF8;
typedef char* NPMIMEType;
typedef void* NPIdentifier;

struct NPP_t {
    void* pdata; // the plug-in's own data for this instance
    void* ndata; // the browser's
};
typedef NPP_t* NPP;

enum : NPError {
    NPERR_NO_ERROR = 0,
    NPERR_GENERIC_ERROR = 1,
    NPERR_INVALID_INSTANCE_ERROR = 2,
    NPERR_INVALID_FUNCTABLE_ERROR = 3,
    NPERR_MODULE_LOAD_FAILED_ERROR = 4,
    NPERR_OUT_OF_MEMORY_ERROR = 5,
    NPERR_INVALID_PARAM = 9,
    NPERR_INCOMPATIBLE_VERSION_ERROR = 8,
};

// The major version lives in the high byte of the tables' version field.
const uint16_t NP_VERSION_MAJOR = 0;

// Values the plug-in is asked for (NPP_GetValue, NP_GetValue) or tells the
// browser (NPN_SetValue).
enum NPPVariable {
    NPPVpluginNameString = 1,
    NPPVpluginDescriptionString = 2,
    NPPVpluginWindowBool = 3,
    NPPVpluginTransparentBool = 4,
    NPPVpluginNeedsXEmbed = 14,
    NPPVpluginScriptableNPObject = 15,
};

// Values the plug-in asks the browser for (NPN_GetValue).
enum NPNVariable {
    NPNVxDisplay = 1,
    NPNVjavascriptEnabledBool = 4,
    NPNVSupportsXEmbedBool = 14,
    NPNVWindowNPObject = 15,
    NPNVPluginElementNPObject = 16,
    NPNVSupportsWindowless = 17,
};

struct NPSavedData {
    int32_t len;
    void* buf;
};

// Opaque to the kit: plug-ins here neither stream nor print.
struct NPStream;
struct NPPrint;

struct NPRect {
    uint16_t top;
    uint16_t left;
    uint16_t bottom;
    uint16_t right;
};

enum NPWindowType {
    NPWindowTypeWindow = 1,
    NPWindowTypeDrawable = 2,
};

// Where the plug-in sits on the page (NPP_SetWindow). For a windowless
// plug-in window is the drawable to paint into, or null when the browser
// hands one with every paint event instead (QtWebKit).
struct NPWindow {
    void* window;
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
    NPRect clipRect;
    void* ws_info;
    NPWindowType type;
};

// Scripting values.
enum NPVariantType {
    NPVariantType_Void = 0,
    NPVariantType_Null = 1,
    NPVariantType_Bool = 2,
    NPVariantType_Int32 = 3,
    NPVariantType_Double = 4,
    NPVariantType_String = 5,
    NPVariantType_Object = 6,
};

struct NPString {
    const NPUTF8* UTF8Characters;
    uint32_t UTF8Length;
};

struct NPObject;

struct NPVariant {
    NPVariantType type;
    union {
        bool boolValue;
        int32_t intValue;
        double doubleValue;
        NPString stringValue;
        NPObject* objectValue;
    } value;
};

struct NPClass;

struct NPObject {
    NPClass* _class;
    uint32_t referenceCount;
};

const uint32_t NP_CLASS_STRUCT_VERSION = 3;

struct NPClass {
    uint32_t structVersion;
    NPObject* (*allocate)(NPP npp, NPClass* aClass);
    void (*deallocate)(NPObject* npobj);
    void (*invalidate)(NPObject* npobj);
    bool (*hasMethod)(NPObject* npobj, NPIdentifier name);
    bool (*invoke)(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                   NPVariant* result);
    bool (*invokeDefault)(NPObject* npobj, const NPVariant* args, uint32_t argCount, NPVariant* result);
    bool (*hasProperty)(NPObject* npobj, NPIdentifier name);
    bool (*getProperty)(NPObject* npobj, NPIdentifier name, NPVariant* result);
    bool (*setProperty)(NPObject* npobj, NPIdentifier name, const NPVariant* value);
    bool (*removeProperty)(NPObject* npobj, NPIdentifier name);
    bool (*enumerate)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
    bool (*construct)(NPObject* npobj, const NPVariant* args, uint32_t argCount, NPVariant* result);
};

typedef void (*NPUnusedSlot)();

// The browser's functions, in the browser's order.
struct NPNetscapeFuncs {
    uint16_t size;
    uint16_t version;
    NPUnusedSlot geturl;
    NPUnusedSlot posturl;
    NPUnusedSlot requestread;
    NPUnusedSlot newstream;
    NPUnusedSlot write;
    NPUnusedSlot destroystream;
    NPUnusedSlot status;
    NPUnusedSlot uagent;
    void* (*memalloc)(uint32_t size);
    void (*memfree)(void* ptr);
    NPUnusedSlot memflush;
    NPUnusedSlot reloadplugins;
    NPUnusedSlot getJavaEnv;
    NPUnusedSlot getJavaPeer;
    NPUnusedSlot geturlnotify;
    NPUnusedSlot posturlnotify;
    NPError (*getvalue)(NPP instance, NPNVariable variable, void* value);
    NPError (*setvalue)(NPP instance, NPPVariable variable, void* value);
    void (*invalidaterect)(NPP instance, NPRect* invalidRect);
    NPUnusedSlot invalidateregion;
    NPUnusedSlot forceredraw;
    NPIdentifier (*getstringidentifier)(const NPUTF8* name);
    NPUnusedSlot getstringidentifiers;
    NPIdentifier (*getintidentifier)(int32_t intid);
    bool (*identifierisstring)(NPIdentifier identifier);
    NPUTF8* (*utf8fromidentifier)(NPIdentifier identifier);
    int32_t (*intfromidentifier)(NPIdentifier identifier);
    NPObject* (*createobject)(NPP npp, NPClass* aClass);
    NPObject* (*retainobject)(NPObject* obj);
    void (*releaseobject)(NPObject* obj);
    bool (*invoke)(NPP npp, NPObject* obj, NPIdentifier methodName, const NPVariant* args, uint32_t argCount,
                   NPVariant* result);
    bool (*invokeDefault)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount, NPVariant* result);
    NPUnusedSlot evaluate;
    bool (*getproperty)(NPP npp, NPObject* obj, NPIdentifier propertyName, NPVariant* result);
    bool (*setproperty)(NPP npp, NPObject* obj, NPIdentifier propertyName, const NPVariant* value);
    NPUnusedSlot removeproperty;
    NPUnusedSlot hasproperty;
    NPUnusedSlot hasmethod;
    void (*releasevariantvalue)(NPVariant* variant);
    void (*setexception)(NPObject* obj, const NPUTF8* message);
    NPUnusedSlot pushpopupsenabledstate;
    NPUnusedSlot poppopupsenabledstate;
    NPUnusedSlot enumerate;
    void (*pluginthreadasynccall)(NPP instance, void (*func)(void*), void* userData);
};

// The plug-in's functions, in the browser's order. The browser sets size;
// the plug-in fills the slots.
struct NPPluginFuncs {
    uint16_t size;
    uint16_t version;
    NPError (*newp)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc, char* argn[],
                    char* argv[], NPSavedData* saved);
    NPError (*destroy)(NPP instance, NPSavedData** save);
    NPError (*setwindow)(NPP instance, NPWindow* window);
    NPError (*newstream)(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable, uint16_t* stype);
    NPError (*destroystream)(NPP instance, NPStream* stream, NPReason reason);
    void (*asfile)(NPP instance, NPStream* stream, const char* fname);
    int32_t (*writeready)(NPP instance, NPStream* stream);
    int32_t (*write)(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
    void (*print)(NPP instance, NPPrint* platformPrint);
    int16_t (*event)(NPP instance, void* event);
    void (*urlnotify)(NPP instance, const char* url, NPReason reason, void* notifyData);
    void* javaClass;
    NPError (*getvalue)(NPP instance, NPPVariable variable, void* value);
    NPError (*setvalue)(NPP instance, NPNVariable variable, void* value);
};

// The library's exported entry points on Unix.
typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs* browser, NPPluginFuncs* plugin);
typedef NPError (*NP_ShutdownFunc)();
typedef const char* (*NP_GetMIMEDescriptionFunc)();
typedef NPError (*NP_GetValueFunc)(void* future, NPPVariable variable, void* value);

} // extern "C"
