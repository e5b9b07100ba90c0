/*
 * Wraps a page object held by native code. The constructor retains it through the host, and the
 * destructor releases it only while the host still exists. The synchronous calls find the NPP
 * through the weak host and throw ScriptError when it is gone, and invokeAsync queues
 * invokeDefault on the main thread. Arguments go out through VariantConversion::toNPVariant and
 * results come back through fromNPVariant, and each NPVariant is released once it has been
 * converted.
 */
#include "JSObject.h"

#include <cmath>

#include "Browser.h"
#include "BrowserHost.h"
#include "ScriptError.h"
#include "VariantConversion.h"

namespace npkit {

namespace {

// Upper bound on an array-like length that toList accepts: 1048576 elements.
const uint32_t MAX_LIST_LENGTH = 1u << 20;

// Releases the NPVariants built for one call, whatever way it leaves.
class ArgumentBlock {
public:
    // Releases every entry, including those converted before a later conversion threw.
    ~ArgumentBlock() {
        for (NPVariant& v : values)
            Browser::functions().releasevariantvalue(&v);
    }
    std::vector<NPVariant> values;
};

} // namespace

JSObject::JSObject(const std::shared_ptr<BrowserHost>& host, NPObject* object)
    : browserHost(host), npObject(object) {
    host->retainObject(object);
}

JSObject::~JSObject() {
    if (auto host = browserHost.lock())
        host->releaseObject(npObject);
}

bool JSObject::invokeAsync(VariantList args) {
    auto host = browserHost.lock();
    if (!host)
        return false;
    // The queued lambda holds this shared_ptr, so the object lives until the call runs even if
    // every other handle is dropped.
    auto self = shared_from_this();
    return host->scheduleOnMainThread([self, args = std::move(args)] {
        try {
            self->invokeDefault(args);
        } catch (const ScriptError&) {
            // The page threw or refused; nobody waits for an answer.
        }
    });
}

Variant JSObject::invokeDefault(const VariantList& args) {
    auto host = browserHost.lock();
    NPP npp = host ? host->instance() : nullptr;
    if (!npp)
        throw ScriptError("The plugin is invalid");
    ArgumentBlock block;
    for (const Variant& arg : args) {
        // Each slot is pushed as void before conversion, so the block owns it and its destructor
        // can release it if this or a later conversion throws.
        block.values.push_back(VariantConversion::voidVariant());
        if (!VariantConversion::toNPVariant(arg, *host, block.values.back()))
            throw ScriptError("Could not pass a value to the page");
    }
    NPVariant result = VariantConversion::voidVariant();
    if (!Browser::functions().invokeDefault(npp, npObject, block.values.data(),
                                            static_cast<uint32_t>(block.values.size()), &result))
        throw ScriptError("The page refused the call");
    // Conversion has to come first: a returned object is wrapped in a JSObject that retains it, so
    // releasing the result's own reference afterwards leaves the object alive.
    Variant converted = VariantConversion::fromNPVariant(result, host);
    Browser::functions().releasevariantvalue(&result);
    return converted;
}

Variant JSObject::getProperty(const std::string& name) {
    return readProperty(Browser::identifier(name));
}

Variant JSObject::getIndex(uint32_t index) {
    // The cast to int32 is exact for the indices toList produces, since they stay below
    // MAX_LIST_LENGTH.
    return readProperty(Browser::functions().getintidentifier(static_cast<int32_t>(index)));
}

Variant JSObject::readProperty(NPIdentifier id) {
    auto host = browserHost.lock();
    NPP npp = host ? host->instance() : nullptr;
    if (!npp)
        throw ScriptError("The plugin is invalid");
    NPVariant value = VariantConversion::voidVariant();
    if (!Browser::functions().getproperty(npp, npObject, id, &value))
        return Variant();
    Variant converted = VariantConversion::fromNPVariant(value, host);
    Browser::functions().releasevariantvalue(&value);
    return converted;
}

VariantList JSObject::toList() {
    const Variant length = getProperty("length");
    if (length.type() != Variant::Type::Int && length.type() != Variant::Type::Double)
        throw ScriptError("Invalid argument");
    const double count = length.asNumber();
    // Rejects NaN (the negated comparison fails), negatives, fractions and oversized lengths. A
    // length of 3 reads elements 0 to 2, and 2.5 fails because floor(2.5) is 2.
    if (!(count >= 0) || count > MAX_LIST_LENGTH || std::floor(count) != count)
        throw ScriptError("Invalid argument");
    VariantList items;
    for (uint32_t i = 0; i < static_cast<uint32_t>(count); ++i)
        items.push_back(getIndex(i));
    return items;
}

} // namespace npkit
