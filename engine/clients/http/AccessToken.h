#pragma once

#include <string>

// The secret every local API request must carry. It guards an HTTP service
// that listens on every interface, so it comes from the operating system's
// random source, never from the engine's seeded generator, and is checked
// without an early exit that would let a caller find it byte by byte.
class AccessToken {
public:
    // 64 random bits as decimal text without leading zeros. Throws Exception
    // when the random source cannot be read.
    static std::string generate();

    // Whether candidate equals token. The time taken depends only on the
    // candidate's length. An empty token matches nothing, so an API whose
    // token was never made refuses every request.
    static bool matches(const std::string& token, const std::string& candidate);
};
