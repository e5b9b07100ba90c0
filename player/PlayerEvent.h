/*
 * Maps each player event to the name the page uses in addEventListener, and back again.
 * playerEventNamed tries the enumerators in a fixed list through playerEventName. A new enumerator
 * therefore needs a case in the switch and a place in that list before a page can name it.
 */
#pragma once

#include <optional>
#include <string>

// The player's events as the page names them in addEventListener.
// Buffering: the player's own wait for data started (argument 0) or ended
// (100).
enum class PlayerEvent { TimeChanged, Playing, Paused, EncounteredError, Stopped, EndReached, Buffering };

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
    case PlayerEvent::Buffering:
        return "MediaPlayerBuffering";
    }
    return "";
}

inline std::optional<PlayerEvent> playerEventNamed(const std::string& name) {
    // A linear search over the seven names; the comparison is case-sensitive, so
    // "mediaplayerplaying" gives nullopt.
    for (PlayerEvent event : {PlayerEvent::TimeChanged, PlayerEvent::Playing, PlayerEvent::Paused,
                              PlayerEvent::EncounteredError, PlayerEvent::Stopped, PlayerEvent::EndReached,
                              PlayerEvent::Buffering})
        if (name == playerEventName(event))
            return event;
    return std::nullopt;
}
