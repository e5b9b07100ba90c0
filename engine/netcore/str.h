#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <type_traits>

class TTHValue;

// Byte-level text and number conversions shared by the protocol, the settings
// and the API code. Everything here is locale-independent and thread-safe.
namespace str {

// Lower-cases ASCII A-Z only; bytes of multi-byte UTF-8 characters pass through.
std::string str2lower(const std::string& s);

// Leading blanks, an optional sign and the digits up to the first other
// character, like atoi. A value outside the range of int gives 0.
int toInt(const char* s);
int toInt(const std::string& s);

// Same reading rule; no number at the start or one out of range gives 0.
int64_t toInt64(const std::string& s);

// Strict reading, for numbers whose meaning matters (ranges, sizes): an
// optional "-" and one or more decimal digits, nothing else (no blanks, no
// "+", no trailing text) and within range. False, with the value unchanged,
// for anything else.
bool parseInt64(const std::string& s, int64_t& value);
bool parseInt32(const std::string& s, int32_t& value);
time_t toTime(const std::string& s);

// Ports arrive as text: 0..65535 is kept (32768..65535 in their negative
// 16-bit form, which survives storing into an unsigned short), else -1.
int16_t toShort(const char* s);
int16_t toShort(const std::string& s);

std::string toStr(unsigned int v);
std::string toStr(unsigned short v);
std::string toStr(int v);
std::string toStr(long v);
std::string toStr(long long v);
std::string toStr(unsigned long v);
std::string toStr(unsigned long long v);
std::string toStr(const char* s);
std::string toStr(const TTHValue& tth);

template <class E, typename std::enable_if<std::is_enum<E>::value, int>::type = 0>
std::string toStr(E e) {
    // Unary plus promotes char-sized underlying types so they print as numbers.
    return std::to_string(+static_cast<typename std::underlying_type<E>::type>(e));
}

} // namespace str
