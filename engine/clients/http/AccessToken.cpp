#include "AccessToken.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <sys/random.h>

#include "Exception.h"

namespace {

uint64_t randomBits() {
    uint64_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    size_t filled = 0;
    while (filled < sizeof(value)) {
        ssize_t got = ::getrandom(bytes + filled, sizeof(value) - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw Exception(std::string("Unable to read the random source: ") +
                            std::strerror(errno));
        }
        filled += static_cast<size_t>(got);
    }
    return value;
}

} // namespace

std::string AccessToken::generate() {
    return std::to_string(randomBits());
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
