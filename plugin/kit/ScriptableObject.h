#pragma once

#include <memory>

#include "NpapiTypes.h"

namespace npkit {

class BrowserHost;
class JSAPI;

// The page's view of a JSAPI: an NPObject whose class forwards method
// calls and attribute reads to it, converting values both ways. The object
// keeps its JSAPI alive as long as the page holds it; after its instance
// has gone every call fails with "The plugin is invalid".
class ScriptableObject {
public:
    // Main thread: a new page object (one reference, the caller's).
    static NPObject* create(const std::shared_ptr<BrowserHost>& host, const std::shared_ptr<JSAPI>& api);
    static NPClass* npClass();
};

} // namespace npkit
