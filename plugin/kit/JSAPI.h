#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Variant.h"

namespace npkit {

// The native side of a scripting object: named methods, read-only
// attributes and writable properties, registered by the subclass's
// constructor. Besides them every object has the method "toString", which
// gives its description.
//
// Main thread only: the page calls in there, and methods run there.
class JSAPI {
public:
    using Method = std::function<Variant(const VariantList& args)>;
    using Getter = std::function<Variant()>;
    using Setter = std::function<void(const Variant& value)>;

    explicit JSAPI(std::string description);
    virtual ~JSAPI();

    JSAPI(const JSAPI&) = delete;
    JSAPI& operator=(const JSAPI&) = delete;

    bool hasMethod(const std::string& name) const;
    bool hasProperty(const std::string& name) const;
    // Both throw ScriptError on a failure the page should see.
    Variant invoke(const std::string& name, const VariantList& args);
    Variant getProperty(const std::string& name);
    // Throws ScriptError "The attribute is read-only" for an attribute
    // registered without a setter.
    void setProperty(const std::string& name, const Variant& value);
    // Methods and attributes in the order they were registered.
    const std::vector<std::string>& memberNames() const { return names; }

    const std::string& description() const { return objectDescription; }

protected:
    void registerMethod(const std::string& name, Method method);
    void registerAttribute(const std::string& name, Variant value);
    void registerProperty(const std::string& name, Getter getter);
    void registerProperty(const std::string& name, Getter getter, Setter setter);

private:
    void addName(const std::string& name);

    std::string objectDescription;
    std::map<std::string, Method> methods;
    std::map<std::string, Getter> properties;
    std::map<std::string, Setter> setters;
    std::vector<std::string> names;
};

} // namespace npkit
