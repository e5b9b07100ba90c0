#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PlayerEvent.h"
#include "VideoFrames.h"

struct libvlc_instance_t;
struct libvlc_media_player_t;
struct libvlc_event_t;

// One libvlc engine and media player for one plug-in object: it fetches
// the media URL itself (libvlc's HTTP access asks byte ranges and reopens at
// the new offset on a seek) and decodes the pictures into VideoFrames.
//
// Threads: made, used and destroyed on the browser's main thread. libvlc
// runs its own input, decoder, output and event threads; from them it calls
// the event handler (libvlc's event threads, also the main thread during
// stop) and the frame handler (its video output thread). Both handlers only
// post work to the main thread. Bursts are coalesced: after a time change
// or a new picture has been reported, the next one is reported only once
// the main thread has called timeNoticeTaken / frameNoticeTaken.
//
// The destructor detaches the events, then stops playback, which joins
// every libvlc thread that could call back: after it no handler runs.
//
// Track numbering: a track list is libvlc's own description list, whose
// first entry is "Disable" (no track) as soon as the media has tracks of
// that kind. A track number is an index into that list, so the page's
// option i carries description(i) and is selected when i == track; 0 turns
// the tracks of that kind off, -1 means no list (nothing playing).
class VlcPlayer {
public:
    using EventHandler = std::function<void(PlayerEvent event)>;
    using FrameHandler = std::function<void()>;

    struct TrackList {
        int current = -1;
        std::vector<std::string> names;
        std::vector<int> ids;
    };

    // Null when libvlc cannot start. extraArgs go after the player's own
    // libvlc options (the environment's VELMO_PLAYER_VLC_ARGS, for example
    // "--aout=adummy" where no sound card exists).
    static std::unique_ptr<VlcPlayer> create(const std::vector<std::string>& extraArgs, EventHandler onEvent,
                                             FrameHandler onFrame);
    ~VlcPlayer();

    VlcPlayer(const VlcPlayer&) = delete;
    VlcPlayer& operator=(const VlcPlayer&) = delete;

    static std::string libvlcVersion();
    // VELMO_PLAYER_VLC_ARGS split at white space.
    static std::vector<std::string> argsFromEnvironment();

    // False when libvlc refused the URL (nothing plays then).
    bool play(const std::string& url, int networkCachingMs);
    void stop();
    // Pauses while playing, resumes while paused, starts again when stopped
    // or ended.
    void togglePause();
    bool isPlaying() const;

    // 0 to 200 (100: the film's own level). The player's values are the
    // ones set here: libvlc's audio output exists only while it plays (and
    // a dummy one reports nothing), so they are applied again whenever
    // playback starts.
    int volume() const;
    void setVolume(int volume);
    bool muted() const;
    void setMuted(bool muted);
    void applyAudioSettings();

    TrackList audioTracks() const;
    TrackList subtitleTracks() const;
    // False when index is not in the list.
    bool selectAudioTrack(int index);
    bool selectSubtitleTrack(int index);

    // mode null turns deinterlacing off.
    void setDeinterlace(const char* mode);

    int64_t timeMs() const;
    int64_t lengthMs() const;
    double position() const;
    void setPosition(double position);
    std::string title() const;

    // Main thread: the newest picture (null when none).
    void readFrame(const std::function<void(const VideoFrame*)>& reader);
    void timeNoticeTaken() { timeNoticePending = false; }
    void frameNoticeTaken() { frameNoticePending = false; }

private:
    VlcPlayer(libvlc_instance_t* instance, libvlc_media_player_t* player, EventHandler onEvent,
              FrameHandler onFrame);
    void attachEvents();
    void detachEvents();
    void setVideoCallbacks();
    void learnDisplayShape();

    static void onVlcEvent(const libvlc_event_t* event, void* self);
    static unsigned onFormat(void** opaque, char* chroma, unsigned* width, unsigned* height, unsigned* pitches,
                             unsigned* lines);
    static void onFormatCleanup(void* opaque);
    static void* onLock(void* opaque, void** planes);
    static void onDisplay(void* opaque, void* picture);

    libvlc_instance_t* instance;
    libvlc_media_player_t* player;
    EventHandler eventHandler;
    FrameHandler frameHandler;
    VideoFrames frames;
    std::atomic<bool> timeNoticePending{false};
    std::atomic<bool> frameNoticePending{false};
    // Whether the media playing has shown any track (audio, video or
    // subtitles); written on libvlc's threads, reset by play.
    std::atomic<bool> foundTrack{false};
    // The format whose display shape is known (main thread).
    unsigned shapeGeneration = 0;
    int wantedVolume = 100;
    bool wantedMute = false;
};
