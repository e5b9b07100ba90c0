/*
 * Turns the object element's parameter text into PlayerParameters: read asks the Lookup for each
 * name and passes the text to a parse function, which trims and lower-cases it through
 * lowerTrimmed and returns nullopt for anything it cannot read. An absent parameter keeps the
 * field's initializer, and one that is present but unreadable gets the same default through
 * value_or.
 */
#include "PlayerParameters.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

// Empty or whitespace-only text gives an empty string, which every parser below rejects.
std::string lowerTrimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t\r\n");
    std::string result = text.substr(first, last - first + 1);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Only lower-case digits pass, which works because callers lower-case first, so "#ABC" is checked
// as "abc".
bool allHex(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

PlayerParameters PlayerParameters::read(const Lookup& param) {
    PlayerParameters result;
    if (auto text = param("autoplay"))
        result.autoplay = parseBool(*text).value_or(false);
    if (auto text = param("mute"))
        result.mute = parseBool(*text).value_or(false);
    if (auto text = param("bgcolor"))
        result.backgroundRgb = parseColour(*text).value_or(0x000000);
    if (auto text = param("network-caching"))
        result.networkCachingMs = parseCachingMs(*text).value_or(DEFAULT_NETWORK_CACHING_MS);
    if (auto text = param("src"))
        result.src = *text;
    return result;
}

std::optional<bool> PlayerParameters::parseBool(const std::string& text) {
    const std::string value = lowerTrimmed(text);
    if (value == "true" || value == "1" || value == "yes" || value == "on")
        return true;
    if (value == "false" || value == "0" || value == "no" || value == "off")
        return false;
    return std::nullopt;
}

std::optional<uint32_t> PlayerParameters::parseColour(const std::string& text) {
    const std::string value = lowerTrimmed(text);
    if (value.size() < 2 || value[0] != '#' || !allHex(value.substr(1)))
        return std::nullopt;
    const std::string digits = value.substr(1);
    if (digits.size() == 6)
        return static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
    // In the short form each digit is doubled, so "#abc" gives 0xaa, 0xbb and 0xcc, that is
    // 0xaabbcc.
    if (digits.size() == 3) {
        uint32_t rgb = 0;
        for (char c : digits) {
            const uint32_t nibble = static_cast<uint32_t>(std::strtoul(std::string(1, c).c_str(), nullptr, 16));
            rgb = (rgb << 8) | (nibble << 4) | nibble;
        }
        return rgb;
    }
    return std::nullopt;
}

std::optional<int> PlayerParameters::parseCachingMs(const std::string& text) {
    const std::string value = lowerTrimmed(text);
    // Allowing at most six digits keeps atoi from overflowing, and a larger value such as 999999
    // is then capped to 60000.
    if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::min(std::atoi(value.c_str()), MAX_NETWORK_CACHING_MS);
}
