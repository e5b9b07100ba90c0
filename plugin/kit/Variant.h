#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace npkit {

class JSAPI;
class JSObject;
class Variant;

using VariantList = std::vector<Variant>;
// Keys in the order they were added; the page sees a plain object.
using VariantMap = std::vector<std::pair<std::string, Variant>>;

// A script value as the kit hands it between native code and the page:
// undefined, null, bool, 32-bit integer, double, UTF-8 string, array, plain
// object, a page object kept alive by the kit (a callback function), or a
// scripting object of the plug-in's own (a member object such as
// "player.audio"). Arrays and objects are copied when they cross into the
// page; a scripting object reaches the page as a new page object on it.
class Variant {
public:
    enum class Type { Undefined, Null, Bool, Int, Double, String, List, Map, Object, Api };

    Variant() = default;
    Variant(bool value) : kind(Type::Bool), boolean(value) {}
    Variant(int32_t value) : kind(Type::Int), integer(value) {}
    Variant(double value) : kind(Type::Double), number(value) {}
    Variant(std::string value) : kind(Type::String), text(std::move(value)) {}
    Variant(const char* value) : kind(Type::String), text(value) {}
    Variant(VariantList value) : kind(Type::List), items(std::move(value)) {}
    Variant(VariantMap value) : kind(Type::Map), entries(std::move(value)) {}
    Variant(std::shared_ptr<JSObject> value);
    Variant(std::shared_ptr<JSAPI> value);

    static Variant null();

    Type type() const { return kind; }
    bool isUndefined() const { return kind == Type::Undefined; }
    bool isString() const { return kind == Type::String; }
    bool isObject() const { return kind == Type::Object; }

    // Each throws ScriptError "Invalid argument" when the value is of
    // another type (numbers of either kind convert to each other).
    bool asBool() const;
    double asNumber() const;
    const std::string& asString() const;
    const VariantList& asList() const;
    const VariantMap& asMap() const;
    const std::shared_ptr<JSObject>& asObject() const;
    const std::shared_ptr<JSAPI>& asApi() const;

    bool operator==(const Variant& other) const;
    bool operator!=(const Variant& other) const { return !(*this == other); }

private:
    Type kind = Type::Undefined;
    bool boolean = false;
    int32_t integer = 0;
    double number = 0;
    std::string text;
    VariantList items;
    VariantMap entries;
    std::shared_ptr<JSObject> object;
    std::shared_ptr<JSAPI> api;
};

} // namespace npkit
