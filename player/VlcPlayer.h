#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "PlaybackWaitPolicy.h"
#include "PlayerEvent.h"
#include "VideoFrames.h"

class HttpStreamReader;
struct libvlc_instance_t;
struct libvlc_media_player_t;
struct libvlc_event_t;
struct libvlc_media_t;

// One libvlc engine and media player for one plug-in object. An http URL
// is read by an HttpStreamReader of ours (byte ranges, a new answer at the
// new offset on a seek) that libvlc reads through its media callbacks, so
// the player knows how much film has arrived ahead of the playing
// position: it pauses libvlc before it runs dry ("waiting for data", which
// the page shows as loading) and resumes it once enough has arrived
// (PlaybackWaitPolicy). An https URL is fetched by libvlc itself, without
// that. The pictures are decoded into VideoFrames.
//
// Threads: made, used and destroyed on the browser's main thread. libvlc
// runs its own input, decoder, output and event threads; from them it calls
// the event handler (libvlc's event threads, also the main thread during
// stop and for the player's own waits) and the frame handler (its video
// output thread); the reader's thread calls the stream handler. The
// handlers only post work to the main thread. Bursts are coalesced: after a
// time change, a new picture or the stream's progress has been reported,
// the next one is reported only once the main thread has called
// timeNoticeTaken / frameNoticeTaken / streamNoticeTaken.
//
// Pausing: a user's pause (togglePause) is never undone by the player; a
// wait for data while the user has paused is not started, and a user's
// pause during a wait ends the wait and stays a pause.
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
    using StreamHandler = std::function<void()>;

    struct TrackList {
        int current = -1;
        std::vector<std::string> names;
        std::vector<int> ids;
    };

    // Null when libvlc cannot start. extraArgs go after the player's own
    // libvlc options (the environment's VELMO_PLAYER_VLC_ARGS, for example
    // "--aout=adummy" where no sound card exists).
    static std::unique_ptr<VlcPlayer> create(const std::vector<std::string>& extraArgs, EventHandler onEvent,
                                             FrameHandler onFrame, StreamHandler onStream);
    ~VlcPlayer();

    VlcPlayer(const VlcPlayer&) = delete;
    VlcPlayer& operator=(const VlcPlayer&) = delete;

    static std::string libvlcVersion();
    // VELMO_PLAYER_VLC_ARGS split at white space.
    static std::vector<std::string> argsFromEnvironment();

    // False when libvlc refused the URL (nothing plays then).
    bool play(const std::string& url, int networkCachingMs);
    void stop();
    // Pauses while playing (or waiting for data), resumes while paused,
    // plays again from the start when stopped or ended.
    void togglePause();
    // Playing, or waiting for data to play on (the user has not paused).
    bool isPlaying() const;
    // Paused by the player until enough of the film has arrived.
    bool waitingForData() const { return waiting; }
    // Main thread, whenever the time or the stream moved: starts or ends a
    // wait for data. A change is reported as PlayerEvent::Buffering.
    void updateWaiting();
    // Main thread: playback ended, stopped or failed; no wait goes on.
    void playbackEnded();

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
    // A seek; after the end of the film it plays again from there.
    void setPosition(double position);
    std::string title() const;

    // Main thread: the newest picture (null when none).
    void readFrame(const std::function<void(const VideoFrame*)>& reader);
    void timeNoticeTaken() { timeNoticePending = false; }
    void frameNoticeTaken() { frameNoticePending = false; }
    void streamNoticeTaken() { streamNoticePending = false; }
    // Main thread: the plug-in's size. From the next format libvlc settles
    // on, it scales the pictures to fit that box (aspect ratio kept), so the
    // main thread paints them as they come.
    void setPictureBox(unsigned width, unsigned height);

private:
    VlcPlayer(libvlc_instance_t* instance, libvlc_media_player_t* player, EventHandler onEvent,
              FrameHandler onFrame, StreamHandler onStream);
    void attachEvents();
    void detachEvents();
    void setVideoCallbacks();
    void learnDisplayShape();
    bool filmShape(unsigned& width, unsigned& height) const;
    void pictureSize(unsigned& width, unsigned& height) const;
    libvlc_media_t* streamedMedia(const std::string& url);
    void playAgain();
    void startWaiting();
    void endWaiting(bool resume);
    // False while the film's size or length is not known yet.
    bool measureBuffer(PlaybackWaitPolicy::Buffer& buffer);

    static int onStreamOpen(void* opaque, void** data, uint64_t* size);
    static ssize_t onStreamRead(void* data, unsigned char* buffer, size_t length);
    static int onStreamSeek(void* data, uint64_t offset);
    static void onStreamClose(void* data);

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
    StreamHandler streamHandler;
    // The stream of the media playing, when ours reads it. Destroyed only
    // after libvlc has let go of it (a new media set, or the player gone).
    std::unique_ptr<HttpStreamReader> reader;
    std::string playingUrl;
    VideoFrames frames;
    std::atomic<bool> timeNoticePending{false};
    std::atomic<bool> frameNoticePending{false};
    std::atomic<bool> streamNoticePending{false};
    // Main thread: the user's pause, and the player's own wait for data.
    bool userPaused = false;
    bool waiting = false;
    // A seek not yet reflected in libvlc's time: the playing position is
    // taken to be its target until the time comes near it.
    bool seekPending = false;
    double seekTargetMs = 0;
    // Whether the media playing has shown any track (audio, video or
    // subtitles); written on libvlc's threads, reset by play.
    std::atomic<bool> foundTrack{false};
    // Whether the media has a video track, and how many video outputs
    // libvlc has made for it; written on libvlc's threads, the track reset
    // by play.
    std::atomic<bool> foundVideo{false};
    std::atomic<int> videoOutputs{0};
    // The format whose display shape is known (main thread).
    unsigned shapeGeneration = 0;
    // The plug-in's size as the main thread last set it, read by the video
    // output thread.
    std::atomic<unsigned> boxWidth{0};
    std::atomic<unsigned> boxHeight{0};
    int wantedVolume = 100;
    bool wantedMute = false;
};
