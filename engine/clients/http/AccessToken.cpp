#include "AccessToken.h"

#include <cstdint>

#include "Util.h"

std::string AccessToken::generate() {
    uint64_t value = 0;
    Util::fillRandom(&value, sizeof(value));
    return std::to_string(value);
}

bool AccessToken::matches(const std::string& token, const std::string& candidate) {
    if (token.empty())
        return false;
    // Every candidate byte is compared, wrapping around a shorter token, so
    // neither a matching prefix nor the token's length shortens the loop.
    unsigned difference = token.size() != candidate.size() ? 1u : 0u;
    for (size_t i = 0; i < candidate.size(); ++i)
        difference |= static_cast<unsigned char>(candidate[i]) ^
                      static_cast<unsigned char>(token[i % token.size()]);
    return difference == 0;
}
