#pragma once

#include <memory>

#include "NpapiTypes.h"
#include "Variant.h"

namespace npkit {

class BrowserHost;

// Between page values and kit values, on the main thread of a live instance.
class VariantConversion {
public:
    // Page objects become JSObject handles kept for host's instance.
    static Variant fromNPVariant(const NPVariant& value, const std::shared_ptr<BrowserHost>& host);

    // The page value of value, owned by the caller (NPN_ReleaseVariantValue):
    // strings are copied into browser memory, arrays and plain objects are
    // built in the page through its window's Array and Object. False when
    // the page could not build one; out is then void.
    static bool toNPVariant(const Variant& value, BrowserHost& host, NPVariant& out);

    static NPVariant voidVariant();
};

} // namespace npkit
