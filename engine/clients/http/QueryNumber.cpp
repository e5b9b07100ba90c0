/*
 * Each reader hands text and value straight to the matching str parser, returning its result.
 */
#include "QueryNumber.h"

#include "netcore/str.h"

bool QueryNumber::toInt32(const std::string& text, int32_t& value) {
    return str::parseInt32(text, value);
}

bool QueryNumber::toInt64(const std::string& text, int64_t& value) {
    return str::parseInt64(text, value);
}
