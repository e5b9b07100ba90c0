#include "QueryNumber.h"

#include <charconv>
#include <system_error>

namespace {

template <class Number> bool parseWhole(const std::string& text, Number& value) {
    // from_chars takes no blanks and no "+", and reports overflow.
    const char* const end = text.data() + text.size();
    Number parsed{};
    const std::from_chars_result result = std::from_chars(text.data(), end, parsed, 10);
    if (text.empty() || result.ec != std::errc() || result.ptr != end)
        return false;
    value = parsed;
    return true;
}

} // namespace

bool QueryNumber::toInt32(const std::string& text, int32_t& value) {
    return parseWhole(text, value);
}

bool QueryNumber::toInt64(const std::string& text, int64_t& value) {
    return parseWhole(text, value);
}
