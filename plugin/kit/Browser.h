#pragma once

#include <string>

#include "NpapiTypes.h"

namespace npkit {

// The browser's function table and its main thread, recorded once when the
// browser initialises the library (NP_Initialize). Every call through the
// table except pluginthreadasynccall belongs on the main thread.
class Browser {
public:
    static void install(const NPNetscapeFuncs* functions);
    static const NPNetscapeFuncs& functions();
    static bool isMainThread();

    // A copy of text in memory the browser may free (strings it receives).
    static char* copyString(const std::string& text);
    static NPIdentifier identifier(const std::string& name);
    // The name of a string identifier; empty for an integer identifier.
    static std::string identifierName(NPIdentifier id);
};

} // namespace npkit
