/*
 * Helpers shared by the member objects. plugin and player resolve the weak plug-in reference on
 * each call and throw a ScriptError once it has expired. The static helpers turn the Variants the
 * page passes into numbers, integers and booleans, and throw ScriptError "Invalid argument" on
 * anything they cannot read.
 */
#include "PlayerScriptObject.h"

#include <cmath>
#include <cstdlib>

#include "MediaPlayerPlugin.h"
#include "kit/ScriptError.h"

namespace {

[[noreturn]] void invalidArgument() {
    throw npkit::ScriptError("Invalid argument");
}

} // namespace

PlayerScriptObject::PlayerScriptObject(std::string description, std::weak_ptr<MediaPlayerPlugin> plugin)
    : JSAPI(std::move(description)), weakPlugin(std::move(plugin)) {}

MediaPlayerPlugin& PlayerScriptObject::plugin() const {
    auto strong = weakPlugin.lock();
    if (!strong)
        throw npkit::ScriptError("The plugin is invalid");
    // The plug-in instance keeps its core alive for as long as the call
    // into this object runs (both on the main thread).
    return *strong;
}

VlcPlayer& PlayerScriptObject::player() const {
    return plugin().player();
}

double PlayerScriptObject::numberOf(const npkit::Variant& value) {
    double number = 0;
    if (value.type() == npkit::Variant::Type::Int || value.type() == npkit::Variant::Type::Double) {
        number = value.asNumber();
    } else if (value.isString()) {
        const std::string& text = value.asString();
        char* end = nullptr;
        // The whole string must be consumed, so "2.5" reads as 2.5 while "2.5px" and "" are
        // rejected.
        number = std::strtod(text.c_str(), &end);
        if (text.empty() || end != text.c_str() + text.size())
            invalidArgument();
    } else {
        invalidArgument();
    }
    // Text such as "inf" or "nan" passes strtod and is refused here.
    if (!std::isfinite(number))
        invalidArgument();
    return number;
}

int PlayerScriptObject::integerOf(const npkit::Variant& value) {
    const double number = numberOf(value);
    // The bound keeps lround's result inside int, and halves round away from zero, so 2.5 gives 3.
    if (number < -1e9 || number > 1e9)
        invalidArgument();
    return static_cast<int>(std::lround(number));
}

bool PlayerScriptObject::booleanOf(const npkit::Variant& value) {
    if (value.type() == npkit::Variant::Type::Bool)
        return value.asBool();
    // Any other value goes through numberOf, so "0" is false, "3" is true and "yes" throws.
    return numberOf(value) != 0;
}

const npkit::Variant& PlayerScriptObject::argument(const npkit::VariantList& args, size_t index) {
    if (index >= args.size())
        invalidArgument();
    return args[index];
}
