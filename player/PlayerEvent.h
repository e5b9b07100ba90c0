#pragma once

#include <optional>
#include <string>

// The player's events as the page names them in addEventListener.
enum class PlayerEvent { TimeChanged, Playing, Paused, EncounteredError, Stopped, EndReached };

inline const char* playerEventName(PlayerEvent event) {
    switch (event) {
    case PlayerEvent::TimeChanged:
        return "MediaPlayerTimeChanged";
    case PlayerEvent::Playing:
        return "MediaPlayerPlaying";
    case PlayerEvent::Paused:
        return "MediaPlayerPaused";
    case PlayerEvent::EncounteredError:
        return "MediaPlayerEncounteredError";
    case PlayerEvent::Stopped:
        return "MediaPlayerStopped";
    case PlayerEvent::EndReached:
        return "MediaPlayerEndReached";
    }
    return "";
}

inline std::optional<PlayerEvent> playerEventNamed(const std::string& name) {
    for (PlayerEvent event : {PlayerEvent::TimeChanged, PlayerEvent::Playing, PlayerEvent::Paused,
                              PlayerEvent::EncounteredError, PlayerEvent::Stopped, PlayerEvent::EndReached})
        if (name == playerEventName(event))
            return event;
    return std::nullopt;
}
