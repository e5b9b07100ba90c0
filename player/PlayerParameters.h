#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The object element's parameters the player reads, with the values used
// when a parameter is missing or cannot be read:
//   "autoplay"         "true" plays "src" at once (default false)
//   "mute"             "true" starts muted (default false)
//   "bgcolor"          "#RRGGBB" or "#RGB", the letterbox colour (default black)
//   "network-caching"  milliseconds of data buffered ahead, 0 to 60000 (default 1000)
//   "src"              the media URL (default none)
struct PlayerParameters {
    static constexpr int DEFAULT_NETWORK_CACHING_MS = 1000;
    static constexpr int MAX_NETWORK_CACHING_MS = 60000;

    bool autoplay = false;
    bool mute = false;
    uint32_t backgroundRgb = 0x000000;
    int networkCachingMs = DEFAULT_NETWORK_CACHING_MS;
    std::string src;

    using Lookup = std::function<std::optional<std::string>(const std::string& name)>;
    static PlayerParameters read(const Lookup& param);

    static std::optional<bool> parseBool(const std::string& text);
    static std::optional<uint32_t> parseColour(const std::string& text);
    static std::optional<int> parseCachingMs(const std::string& text);
};
