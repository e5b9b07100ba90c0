/*
 * Converts between text and numbers in two ways. The lenient toInt family reads like atoi through
 * strtoll and maps failure to 0 or -1. parseInt32 and parseInt64 accept only an exact decimal
 * string, through from_chars. The toStr overloads format with std::to_string, and str2lower
 * changes ASCII letters only.
 */
#include "netcore/str.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "TTHValue.h"

namespace str {

namespace {

// strtoll with the reading rule of the header: no digits or out of range
// both report failure, so callers can map them to their own fallback.
bool parseDecimal(const char* s, long long& out) {
    if (!s)
        return false;
    char* end = nullptr;
    errno = 0;
    // Example: "  42abc" gives 42 and stops at the "a". "abc" leaves end at s, which is a failure,
    // and "99999999999999999999" sets ERANGE.
    long long v = std::strtoll(s, &end, 10);
    if (end == s || errno == ERANGE)
        return false;
    out = v;
    return true;
}

template <class Number> bool parseWhole(const std::string& text, Number& value) {
    // from_chars takes no blanks and no "+", and reports overflow.
    const char* const end = text.data() + text.size();
    Number parsed{};
    const std::from_chars_result result = std::from_chars(text.data(), end, parsed, 10);
    // Example: "12x" stops at the "x", so ptr is not end. "3000000000" read as int32 gives
    // result_out_of_range. In both cases value keeps what it had.
    if (text.empty() || result.ec != std::errc() || result.ptr != end)
        return false;
    value = parsed;
    return true;
}

} // namespace

bool parseInt64(const std::string& s, int64_t& value) {
    return parseWhole(s, value);
}

bool parseInt32(const std::string& s, int32_t& value) {
    return parseWhole(s, value);
}

std::string str2lower(const std::string& s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

int toInt(const char* s) {
    long long v = 0;
    // The text is read into long long first, so 3000000000 parses and is then refused by this int
    // range check, giving 0.
    if (!parseDecimal(s, v) || v < INT_MIN || v > INT_MAX)
        return 0;
    return static_cast<int>(v);
}

int toInt(const std::string& s) {
    return toInt(s.c_str());
}

int64_t toInt64(const std::string& s) {
    long long v = 0;
    return parseDecimal(s.c_str(), v) ? static_cast<int64_t>(v) : 0;
}

time_t toTime(const std::string& s) {
    return static_cast<time_t>(toInt64(s));
}

int16_t toShort(const char* s) {
    long long v = 0;
    if (!parseDecimal(s, v) || v < 0 || v > 65535)
        return -1;
    // Example: 40000 passes through uint16_t and comes out as -25536, which stored into an
    // unsigned short is 40000 again.
    return static_cast<int16_t>(static_cast<uint16_t>(v));
}

int16_t toShort(const std::string& s) {
    return toShort(s.c_str());
}

std::string toStr(unsigned int v) { return std::to_string(v); }
std::string toStr(unsigned short v) { return std::to_string(v); }
std::string toStr(int v) { return std::to_string(v); }
std::string toStr(long v) { return std::to_string(v); }
std::string toStr(long long v) { return std::to_string(v); }
std::string toStr(unsigned long v) { return std::to_string(v); }
std::string toStr(unsigned long long v) { return std::to_string(v); }

std::string toStr(const char* s) {
    // A null pointer gives an empty string instead of constructing a string from null.
    return s ? std::string(s) : std::string();
}

std::string toStr(const TTHValue& tth) {
    return tth.toBase32();
}

} // namespace str
