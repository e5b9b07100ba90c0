#pragma once

#include <memory>

#include "PlayerScriptObject.h"

// The player object the page scripts: version, play(url), stop(), the
// member objects playlist, audio, subtitle, video, input and
// mediaDescription, and addEventListener / removeEventListener(name,
// function) for "MediaPlayerTimeChanged" (called with the time in
// milliseconds), "MediaPlayerPlaying", "MediaPlayerPaused",
// "MediaPlayerEncounteredError", "MediaPlayerStopped" and
// "MediaPlayerEndReached".
//
// Threads: the browser's main thread; listeners are called there too.
class MediaPlayerAPI : public PlayerScriptObject {
public:
    static const char* const VERSION;

    explicit MediaPlayerAPI(std::weak_ptr<MediaPlayerPlugin> plugin);
    ~MediaPlayerAPI() override;

private:
    void registerMembers(const std::weak_ptr<MediaPlayerPlugin>& plugin);
    void changeListener(const npkit::VariantList& args, bool add);
};
