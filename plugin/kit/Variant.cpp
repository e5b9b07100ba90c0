/*
 * Implements Variant's typed accessors and equality. Each accessor checks the stored kind and
 * throws ScriptError "Invalid argument" on a mismatch.
 */
#include "Variant.h"

#include "ScriptError.h"

namespace npkit {

namespace {

[[noreturn]] void invalidArgument() {
    throw ScriptError("Invalid argument");
}

} // namespace

// A null pointer becomes a Null variant, so an Object or Api variant always holds a pointer.
Variant::Variant(std::shared_ptr<JSObject> value) : kind(Type::Object), object(std::move(value)) {
    if (!object)
        kind = Type::Null;
}

Variant::Variant(std::shared_ptr<JSAPI> value) : kind(Type::Api), api(std::move(value)) {
    if (!api)
        kind = Type::Null;
}

// The default constructor gives Undefined, so Null needs this factory.
Variant Variant::null() {
    Variant v;
    v.kind = Type::Null;
    return v;
}

bool Variant::asBool() const {
    if (kind != Type::Bool)
        invalidArgument();
    return boolean;
}

double Variant::asNumber() const {
    // An Int widens to double exactly; there is no accessor that converts the other way.
    if (kind == Type::Int)
        return integer;
    if (kind != Type::Double)
        invalidArgument();
    return number;
}

const std::string& Variant::asString() const {
    if (kind != Type::String)
        invalidArgument();
    return text;
}

const VariantList& Variant::asList() const {
    if (kind != Type::List)
        invalidArgument();
    return items;
}

const VariantMap& Variant::asMap() const {
    if (kind != Type::Map)
        invalidArgument();
    return entries;
}

const std::shared_ptr<JSObject>& Variant::asObject() const {
    if (kind != Type::Object)
        invalidArgument();
    return object;
}

const std::shared_ptr<JSAPI>& Variant::asApi() const {
    if (kind != Type::Api)
        invalidArgument();
    return api;
}

bool Variant::operator==(const Variant& other) const {
    // Kinds are compared first, so Int 1 and Double 1.0 are unequal.
    if (kind != other.kind)
        return false;
    switch (kind) {
    case Type::Undefined:
    case Type::Null:
        return true;
    case Type::Bool:
        return boolean == other.boolean;
    case Type::Int:
        return integer == other.integer;
    case Type::Double:
        return number == other.number;
    case Type::String:
        return text == other.text;
    case Type::List:
        return items == other.items;
    case Type::Map:
        return entries == other.entries;
    case Type::Object:
        // Page objects and scripting objects compare by pointer identity, not by content.
        return object == other.object;
    case Type::Api:
        return api == other.api;
    }
    // Reached only for a kind value outside the enumerators.
    return false;
}

} // namespace npkit
