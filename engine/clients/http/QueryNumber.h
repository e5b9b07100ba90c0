#pragma once

#include <cstdint>
#include <string>

// Numbers in local API query values, read strictly: an optional "-" and
// one or more decimal digits, nothing else (no blanks, no "+", no exponent,
// no trailing text) and within the range of the result. A value the API
// stores or acts on must mean what its text says, so "1e3", "12abc" or a
// number too large is refused instead of being read as something else.
// Stateless; any thread.
class QueryNumber {
public:
    // False, with the value unchanged, when the text is not such a number.
    static bool toInt32(const std::string& text, int32_t& value);
    static bool toInt64(const std::string& text, int64_t& value);
};
