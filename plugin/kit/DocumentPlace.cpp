#include "DocumentPlace.h"

#include "Browser.h"
#include "BrowserHost.h"
#include "VariantConversion.h"

namespace npkit {

namespace {

// One property of a page object, released when it goes.
class PageProperty {
public:
    PageProperty(NPP npp, NPObject* object, const char* name)
        : value(VariantConversion::voidVariant()) {
        if (object)
            read = Browser::functions().getproperty(npp, object, Browser::identifier(name), &value);
    }
    ~PageProperty() {
        if (read)
            Browser::functions().releasevariantvalue(&value);
    }
    PageProperty(const PageProperty&) = delete;
    PageProperty& operator=(const PageProperty&) = delete;

    NPObject* object() const {
        return read && value.type == NPVariantType_Object ? value.value.objectValue : nullptr;
    }
    std::string text() const {
        if (!read || value.type != NPVariantType_String || !value.value.stringValue.UTF8Characters)
            return std::string();
        return std::string(value.value.stringValue.UTF8Characters,
                           value.value.stringValue.UTF8Length);
    }

private:
    NPVariant value;
    bool read = false;
};

} // namespace

DocumentPlace DocumentPlace::of(BrowserHost& host) {
    DocumentPlace place;
    NPP npp = host.instance();
    NPObject* window = host.windowObject();
    if (!npp || !window)
        return place;
    {
        // The browser hands the same page object for the same window each
        // time; `window.window` and `window.top` are one object only in the
        // top document.
        const PageProperty self(npp, window, "window");
        const PageProperty top(npp, window, "top");
        place.topLevel = self.object() && self.object() == top.object();
        const PageProperty location(npp, window, "location");
        const PageProperty href(npp, location.object(), "href");
        place.address = href.text();
    }
    Browser::functions().releaseobject(window);
    return place;
}

} // namespace npkit
