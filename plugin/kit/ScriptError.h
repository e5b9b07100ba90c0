#pragma once

#include <stdexcept>
#include <string>

namespace npkit {

// Thrown by a scripting method or attribute on the browser's main thread;
// the page sees it as an exception carrying the message.
class ScriptError : public std::runtime_error {
public:
    explicit ScriptError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace npkit
