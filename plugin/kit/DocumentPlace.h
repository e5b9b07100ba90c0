#pragma once

#include <string>

namespace npkit {

class BrowserHost;

// Where the document that holds a plug-in instance sits: its address and
// whether it is the page's top document or one inside a frame.
//
// Read on the browser's main thread through the instance's window object,
// from the properties the document's own script cannot redefine (QtWebKit
// keeps `window`, `top`, `location` and `location.href` unforgeable: a frame
// that tries gets a TypeError, while `parent`, `document.URL` and the
// Location prototype can be replaced). Anything that cannot be read counts
// as an unknown document inside a frame.
struct DocumentPlace {
    std::string address;
    bool topLevel = false;

    static DocumentPlace of(BrowserHost& host);
};

} // namespace npkit
