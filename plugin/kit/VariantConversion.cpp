/*
 * Converts between the kit's Variant and the browser's NPVariant. Outgoing values are built in the
 * caller's NPVariant, which starts void and is left void on failure. Strings are copied through
 * Browser::copyString, arrays and plain objects are rebuilt as new page objects filled member by
 * member, page objects are retained, and scripting objects get a new ScriptableObject. Incoming
 * page objects are wrapped in a JSObject, which retains them through the host.
 */
#include "VariantConversion.h"

#include "Browser.h"
#include "BrowserHost.h"
#include "JSObject.h"
#include "ScriptableObject.h"

namespace npkit {

namespace {

std::string stringOf(const NPString& s) {
    // A null character pointer reads as empty, whatever the length says.
    return s.UTF8Characters ? std::string(s.UTF8Characters, s.UTF8Length) : std::string();
}

// A new empty object from the page's constructor function of that name
// ("Array", "Object"), owned by the caller; null when the page has none.
NPObject* newPageObject(BrowserHost& host, const char* constructor) {
    NPP npp = host.instance();
    // windowObject hands back a reference that this function releases below.
    NPObject* window = host.windowObject();
    if (!npp || !window)
        return nullptr;
    const NPNetscapeFuncs& browser = Browser::functions();
    NPVariant made = VariantConversion::voidVariant();
    NPObject* object = nullptr;
    // Calls the window's constructor by name as a method with no arguments, for example
    // window.Array().
    if (browser.invoke(npp, window, Browser::identifier(constructor), nullptr, 0, &made)) {
        if (made.type == NPVariantType_Object)
            object = browser.retainobject(made.value.objectValue);
        browser.releasevariantvalue(&made);
    }
    browser.releaseobject(window);
    return object;
}

bool setMember(BrowserHost& host, NPObject* target, NPIdentifier id, const Variant& value) {
    NPVariant converted = VariantConversion::voidVariant();
    if (!VariantConversion::toNPVariant(value, host, converted))
        return false;
    // The converted value is released after the set, whether or not it succeeded.
    const bool set = Browser::functions().setproperty(host.instance(), target, id, &converted);
    Browser::functions().releasevariantvalue(&converted);
    return set;
}

bool fillList(BrowserHost& host, NPObject* target, const VariantList& items) {
    // Elements go in under the integer identifiers 0, 1, 2 and so on, and the first failed element
    // stops filling.
    for (size_t i = 0; i < items.size(); ++i)
        if (!setMember(host, target, Browser::functions().getintidentifier(static_cast<int32_t>(i)), items[i]))
            return false;
    return true;
}

bool fillMap(BrowserHost& host, NPObject* target, const VariantMap& entries) {
    for (const auto& [key, item] : entries)
        if (!setMember(host, target, Browser::identifier(key), item))
            return false;
    return true;
}

} // namespace

NPVariant VariantConversion::voidVariant() {
    NPVariant v;
    v.type = NPVariantType_Void;
    // Clearing the pointer keeps the union in a known state.
    v.value.objectValue = nullptr;
    return v;
}

Variant VariantConversion::fromNPVariant(const NPVariant& value, const std::shared_ptr<BrowserHost>& host) {
    switch (value.type) {
    case NPVariantType_Void:
        return Variant();
    case NPVariantType_Null:
        return Variant::null();
    case NPVariantType_Bool:
        return Variant(value.value.boolValue);
    case NPVariantType_Int32:
        return Variant(value.value.intValue);
    case NPVariantType_Double:
        return Variant(value.value.doubleValue);
    case NPVariantType_String:
        return Variant(stringOf(value.value.stringValue));
    case NPVariantType_Object:
        // An object variant with no pointer maps to Null, matching Variant's own rule for null
        // pointers.
        if (!value.value.objectValue)
            return Variant::null();
        return Variant(std::make_shared<JSObject>(host, value.value.objectValue));
    }
    return Variant();
}

bool VariantConversion::toNPVariant(const Variant& value, BrowserHost& host, NPVariant& out) {
    // Starting void means every early false leaves out with nothing to release.
    out = voidVariant();
    switch (value.type()) {
    case Variant::Type::Undefined:
        return true;
    case Variant::Type::Null:
        out.type = NPVariantType_Null;
        return true;
    case Variant::Type::Bool:
        out.type = NPVariantType_Bool;
        out.value.boolValue = value.asBool();
        return true;
    case Variant::Type::Int:
        out.type = NPVariantType_Int32;
        // asNumber returns the int widened to double, so the cast back is exact.
        out.value.intValue = static_cast<int32_t>(value.asNumber());
        return true;
    case Variant::Type::Double:
        out.type = NPVariantType_Double;
        out.value.doubleValue = value.asNumber();
        return true;
    case Variant::Type::String: {
        const std::string& text = value.asString();
        char* copy = Browser::copyString(text);
        if (!copy)
            return false;
        out.type = NPVariantType_String;
        out.value.stringValue.UTF8Characters = copy;
        out.value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
        return true;
    }
    case Variant::Type::List:
    case Variant::Type::Map: {
        const bool isList = value.type() == Variant::Type::List;
        NPObject* object = newPageObject(host, isList ? "Array" : "Object");
        if (!object)
            return false;
        out.type = NPVariantType_Object;
        out.value.objectValue = object;
        const bool filled = isList ? fillList(host, object, value.asList()) : fillMap(host, object, value.asMap());
        // On a partial fill the half-built page object is released and out goes back to void, so
        // the caller owns nothing.
        if (!filled) {
            Browser::functions().releasevariantvalue(&out);
            out = voidVariant();
        }
        return filled;
    }
    case Variant::Type::Object:
        out.type = NPVariantType_Object;
        // Retained so that out holds its own reference besides the JSObject's.
        out.value.objectValue = Browser::functions().retainobject(value.asObject()->object());
        return true;    case Variant::Type::Api: {
        // A new page object each time, so passing the same JSAPI twice gives the page two distinct
        // objects.
        NPObject* object = ScriptableObject::create(host.shared_from_this(), value.asApi());
        if (!object)
            return false;
        out.type = NPVariantType_Object;
        out.value.objectValue = object;
        return true;
    }
    }
    return false;
}

} // namespace npkit
