#pragma once

#include <memory>
#include <string>
#include <vector>

#include "NpapiTypes.h"
#include "Variant.h"

namespace npkit {

class BrowserHost;

// A page object (a callback function, an array) that native code keeps.
// Made on the main thread, which retains the object for the instance; the
// handle may then travel to any thread and be dropped there. The page object
// is released when the last handle goes or when its instance ends,
// whichever comes first.
class JSObject : public std::enable_shared_from_this<JSObject> {
public:
    JSObject(const std::shared_ptr<BrowserHost>& host, NPObject* object);
    ~JSObject();

    JSObject(const JSObject&) = delete;
    JSObject& operator=(const JSObject&) = delete;

    // Any thread: calls the object as a function with args on the main
    // thread later. False when its instance has gone (nothing is called).
    bool invokeAsync(VariantList args);

    // Main thread only, while the instance lives. Each throws ScriptError
    // when the page refuses.
    Variant invokeDefault(const VariantList& args);
    Variant getProperty(const std::string& name);
    Variant getIndex(uint32_t index);
    // An array-like object: its "length" and elements 0 to length - 1.
    VariantList toList();

    // Main thread: the page object, for handing it back to the page.
    NPObject* object() const { return npObject; }
    std::shared_ptr<BrowserHost> host() const { return browserHost.lock(); }

private:
    Variant readProperty(NPIdentifier id);

    std::weak_ptr<BrowserHost> browserHost;
    NPObject* npObject;
};

} // namespace npkit
