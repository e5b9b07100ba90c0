#pragma once

// The player's member objects as the page sees them ("player.audio",
// "player.input", ...). Each is a few attributes and methods forwarded to
// the libvlc player; see VlcPlayer for how tracks are numbered.
//
// Threads: the browser's main thread.

#include <memory>

#include "PlayerScriptObject.h"

// playlist: togglePause(), isPlaying.
class PlaylistObject : public PlayerScriptObject {
public:
    explicit PlaylistObject(std::weak_ptr<MediaPlayerPlugin> plugin);
};

// The tracks of one kind: track (writable), count, description(i).
class TrackListObject : public PlayerScriptObject {
public:
    enum class Kind { Audio, Subtitle };
    TrackListObject(std::weak_ptr<MediaPlayerPlugin> plugin, Kind kind);

private:
    Kind kind;
};

// audio: the audio tracks, and volume (0 to 200) and mute, both writable.
class AudioObject : public TrackListObject {
public:
    explicit AudioObject(std::weak_ptr<MediaPlayerPlugin> plugin);
};

// video.deinterlace: enable(mode), disable().
class DeinterlaceObject : public PlayerScriptObject {
public:
    explicit DeinterlaceObject(std::weak_ptr<MediaPlayerPlugin> plugin);
};

// video: deinterlace.
class VideoObject : public PlayerScriptObject {
public:
    explicit VideoObject(std::weak_ptr<MediaPlayerPlugin> plugin);
};

// input: time and length in milliseconds, position from 0 to 1 (writable:
// a seek).
class InputObject : public PlayerScriptObject {
public:
    explicit InputObject(std::weak_ptr<MediaPlayerPlugin> plugin);
};

// mediaDescription: title.
class MediaDescriptionObject : public PlayerScriptObject {
public:
    explicit MediaDescriptionObject(std::weak_ptr<MediaPlayerPlugin> plugin);
};
