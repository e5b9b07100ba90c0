/*
 * Defines an NPClass whose objects carry a JSAPI and a weak host, and forwards the page's method
 * calls and property reads and writes to that JSAPI. Each forwarding call first checks through
 * liveHost that the host exists and is alive and that the API is set. It then converts the
 * arguments with fromNPVariant and the result with toNPVariant. Failures reach the page through
 * setexception, and calling the object or constructing with it always raises one.
 */
#include "ScriptableObject.h"

#include <exception>
#include <string>

#include "Browser.h"
#include "BrowserHost.h"
#include "JSAPI.h"
#include "ScriptError.h"
#include "VariantConversion.h"

namespace npkit {

namespace {

// The browser creates this through allocate, so the NPObject header comes first and the fields
// stay empty until create fills them.
struct ScriptableNPObject : NPObject {
    std::shared_ptr<JSAPI> api;
    std::weak_ptr<BrowserHost> host;
};

// Valid only for objects of scriptableClass, the class these callbacks are installed on.
ScriptableNPObject* self(NPObject* object) {
    return static_cast<ScriptableNPObject*>(object);
}

// The object's API and a live host, or null after its instance has gone.
std::shared_ptr<BrowserHost> liveHost(ScriptableNPObject* object) {
    auto host = object->host.lock();
    return host && host->isAlive() && object->api ? host : nullptr;
}

// The page sees a failure as an exception with the message; true keeps the
// browser from replacing it with a generic one.
bool fail(NPObject* object, const std::string& message) {
    Browser::functions().setexception(object, message.c_str());
    return true;
}

// Runs call with a live host and converts its Variant into result. The result starts void, so
// every failure path leaves nothing owned in it. Both ScriptError and other std::exception types
// become page exceptions carrying their message.
template <class Call>
bool answer(NPObject* object, NPVariant* result, Call call) {
    *result = VariantConversion::voidVariant();
    auto host = liveHost(self(object));
    if (!host)
        return fail(object, "The plugin is invalid");
    try {
        const Variant value = call(host);
        if (!VariantConversion::toNPVariant(value, *host, *result))
            return fail(object, "Could not pass a value to the page");
        return true;
    } catch (const ScriptError& e) {
        return fail(object, e.what());
    } catch (const std::exception& e) {
        return fail(object, e.what());
    }
}

NPObject* allocate(NPP, NPClass*) {
    return new ScriptableNPObject();
}

void deallocate(NPObject* object) {
    delete self(object);
}

void invalidate(NPObject* object) {
    // Clearing the host makes later forwarding calls fail with "The plugin is invalid"; the JSAPI
    // stays until deallocate.
    self(object)->host.reset();
}

bool hasMethod(NPObject* object, NPIdentifier name) {
    // Needs no live host, because only the API is consulted.
    return self(object)->api && self(object)->api->hasMethod(Browser::identifierName(name));
}

bool invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result) {
    return answer(object, result, [&](const std::shared_ptr<BrowserHost>& host) {
        VariantList arguments;
        for (uint32_t i = 0; i < argCount; ++i)
            arguments.push_back(VariantConversion::fromNPVariant(args[i], host));
        return self(object)->api->invoke(Browser::identifierName(name), arguments);
    });
}

bool invokeDefault(NPObject* object, const NPVariant*, uint32_t, NPVariant* result) {
    *result = VariantConversion::voidVariant();
    return fail(object, "The object is not a function");
}

bool hasProperty(NPObject* object, NPIdentifier name) {
    return self(object)->api && self(object)->api->hasProperty(Browser::identifierName(name));
}

bool getProperty(NPObject* object, NPIdentifier name, NPVariant* result) {
    return answer(object, result, [&](const std::shared_ptr<BrowserHost>&) {
        return self(object)->api->getProperty(Browser::identifierName(name));
    });
}

bool setProperty(NPObject* object, NPIdentifier name, const NPVariant* value) {
    auto host = liveHost(self(object));
    if (!host)
        return fail(object, "The plugin is invalid");
    try {
        self(object)->api->setProperty(Browser::identifierName(name),
                                       VariantConversion::fromNPVariant(*value, host));
        return true;
    } catch (const std::exception& e) {
        return fail(object, e.what());
    }
}

bool removeProperty(NPObject*, NPIdentifier) {
    // Deletion always reports failure, without setting an exception.
    return false;
}

bool enumerate(NPObject* object, NPIdentifier** value, uint32_t* count) {
    *value = nullptr;
    *count = 0;
    if (!self(object)->api)
        return true;
    const auto& names = self(object)->api->memberNames();
    if (names.empty())
        return true;
    // The array comes from the browser's allocator because the browser takes it over. A missing
    // API or an empty name list reports no members and still succeeds.
    auto* ids = static_cast<NPIdentifier*>(
        Browser::functions().memalloc(static_cast<uint32_t>(names.size() * sizeof(NPIdentifier))));
    if (!ids)
        return false;
    for (size_t i = 0; i < names.size(); ++i)
        ids[i] = Browser::identifier(names[i]);
    *value = ids;
    *count = static_cast<uint32_t>(names.size());
    return true;
}

bool construct(NPObject* object, const NPVariant*, uint32_t, NPVariant* result) {
    *result = VariantConversion::voidVariant();
    return fail(object, "The object is not a constructor");
}

// The slots follow NPClass's field order, which the browser reads by position.
NPClass scriptableClass = {
    NP_CLASS_STRUCT_VERSION, allocate, deallocate, invalidate, hasMethod, invoke, invokeDefault,
    hasProperty,             getProperty, setProperty, removeProperty, enumerate, construct,
};

} // namespace

NPObject* ScriptableObject::create(const std::shared_ptr<BrowserHost>& host, const std::shared_ptr<JSAPI>& api) {
    // A host without an NPP means the instance has ended, so no object is made.
    NPP npp = host->instance();
    if (!npp)
        return nullptr;
    NPObject* object = Browser::functions().createobject(npp, &scriptableClass);
    if (!object)
        return nullptr;
    // createobject called allocate, so the object is a ScriptableNPObject, and it keeps its own
    // shared reference to api.
    self(object)->api = api;
    self(object)->host = host;
    return object;
}

NPClass* ScriptableObject::npClass() {
    return &scriptableClass;
}

} // namespace npkit
