/*
 * Keeps a scripting object's members in three maps keyed by name (methods, getters and setters),
 * plus a list of the names in first-registration order. invoke and getProperty look a name up and
 * call what is stored, throwing ScriptError for an unknown name; setProperty needs both a getter
 * and a setter.
 */
#include "JSAPI.h"

#include "ScriptError.h"

namespace npkit {

JSAPI::JSAPI(std::string description) : objectDescription(std::move(description)) {
    // Captures this, so toString always returns the current description; a subclass that registers
    // "toString" replaces it.
    registerMethod("toString", [this](const VariantList&) { return Variant(objectDescription); });
}

JSAPI::~JSAPI() = default;

bool JSAPI::hasMethod(const std::string& name) const {
    return methods.count(name) != 0;
}

bool JSAPI::hasProperty(const std::string& name) const {
    return properties.count(name) != 0;
}

Variant JSAPI::invoke(const std::string& name, const VariantList& args) {
    auto it = methods.find(name);
    if (it == methods.end())
        throw ScriptError("No such method: " + name);
    return it->second(args);
}

Variant JSAPI::getProperty(const std::string& name) {
    auto it = properties.find(name);
    if (it == properties.end())
        throw ScriptError("No such property: " + name);
    return it->second();
}

// An unknown name reports "No such property" before the read-only check runs.
void JSAPI::setProperty(const std::string& name, const Variant& value) {
    if (!properties.count(name))
        throw ScriptError("No such property: " + name);
    auto it = setters.find(name);
    if (it == setters.end())
        throw ScriptError("The attribute is read-only");
    it->second(value);
}

void JSAPI::registerMethod(const std::string& name, Method method) {
    addName(name);
    methods[name] = std::move(method);
}

// The lambda holds its own copy of value, so every read returns what was registered.
void JSAPI::registerAttribute(const std::string& name, Variant value) {
    registerProperty(name, [value] { return value; });
}

void JSAPI::registerProperty(const std::string& name, Getter getter) {
    addName(name);
    properties[name] = std::move(getter);
}

void JSAPI::registerProperty(const std::string& name, Getter getter, Setter setter) {
    registerProperty(name, std::move(getter));
    setters[name] = std::move(setter);
}

// Registering a name again replaces the stored function but keeps the name's first place, and a
// name used for both a method and a property is listed once.
void JSAPI::addName(const std::string& name) {
    if (!methods.count(name) && !properties.count(name))
        names.push_back(name);
}

} // namespace npkit
