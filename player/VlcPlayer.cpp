#include "VlcPlayer.h"

#include "FramePainter.h"
#include "HttpStreamReader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <vlc/vlc.h>

namespace {

// libvlc as a component inside a page: no interface, no title or OSD text
// drawn over the film, no scripts that rewrite URLs, no network look-ups for
// cover art, quiet unless asked otherwise.
const char* const BASE_ARGS[] = {
    "--verbose=-1",
    "--no-video-title-show",
    "--no-osd",
    "--no-stats",
    "--no-snapshot-preview",
    "--no-lua",
    "--no-metadata-network-access",
    "--no-sub-autodetect-file",
    // Should the input still run dry (a wait for data came too late, or the
    // source is https), libvlc keeps its clock instead of resetting every
    // decoder at the late data.
    "--clock-jitter=0",
    // A machine too slow to decode in time (a busy one) must not show
    // broken pictures either: libvlc's decoder, once a dozen pictures are
    // late, would drop whole pictures, references included, and decode the
    // rest without them until the next keyframe. Without hurrying, late
    // pictures are only left unshown; and a picture decoded without its
    // references (whatever the cause) is not shown at all.
    "--no-avcodec-hurry-up",
    "--no-avcodec-corrupted",
};

// libvlc's time after a seek lands on the keyframe before the target; it
// is taken as the seek's once it is within this of the target.
const double SEEK_LANDING_BEFORE_MS = 12000;
const double SEEK_LANDING_AFTER_MS = 3000;

// The address libvlc gives a media read through callbacks.
const char* const STREAM_MRL = "imem://";

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The URL's last path segment with its query, %-decoded ("play?...&dn=a b").
std::string nameOfUrl(const std::string& url) {
    const size_t query = url.find('?');
    const size_t slash = url.rfind('/', query == std::string::npos ? url.size() : query);
    const std::string part = url.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string name;
    for (size_t i = 0; i < part.size(); ++i) {
        if (part[i] == '#')
            break;
        if (part[i] == '%' && i + 2 < part.size() && hexValue(part[i + 1]) >= 0 && hexValue(part[i + 2]) >= 0) {
            name += static_cast<char>(hexValue(part[i + 1]) * 16 + hexValue(part[i + 2]));
            i += 2;
        } else {
            name += part[i];
        }
    }
    return name;
}

const libvlc_event_e PLAYER_EVENTS[] = {
    libvlc_MediaPlayerTimeChanged, libvlc_MediaPlayerPlaying,   libvlc_MediaPlayerPaused,
    libvlc_MediaPlayerStopped,     libvlc_MediaPlayerEndReached, libvlc_MediaPlayerEncounteredError,
    libvlc_MediaPlayerESAdded,     libvlc_MediaPlayerVout,
};

const int MAX_VOLUME = 200;

VlcPlayer::TrackList trackListOf(libvlc_track_description_t* list, int currentId) {
    VlcPlayer::TrackList tracks;
    for (libvlc_track_description_t* item = list; item; item = item->p_next) {
        if (item->i_id == currentId)
            tracks.current = static_cast<int>(tracks.names.size());
        tracks.names.push_back(item->psz_name ? item->psz_name : "");
        tracks.ids.push_back(item->i_id);
    }
    if (list)
        libvlc_track_description_list_release(list);
    return tracks;
}

} // namespace

std::unique_ptr<VlcPlayer> VlcPlayer::create(const std::vector<std::string>& extraArgs, EventHandler onEvent,
                                             FrameHandler onFrame, StreamHandler onStream) {
    std::vector<const char*> args(std::begin(BASE_ARGS), std::end(BASE_ARGS));
    for (const std::string& arg : extraArgs)
        args.push_back(arg.c_str());
    libvlc_instance_t* instance = libvlc_new(static_cast<int>(args.size()), args.data());
    if (!instance)
        return nullptr;
    libvlc_set_user_agent(instance, "Velmo media player", "VelmoMediaPlayer/1.0");
    libvlc_media_player_t* player = libvlc_media_player_new(instance);
    if (!player) {
        libvlc_release(instance);
        return nullptr;
    }
    std::unique_ptr<VlcPlayer> result(
        new VlcPlayer(instance, player, std::move(onEvent), std::move(onFrame), std::move(onStream)));
    result->setVideoCallbacks();
    result->attachEvents();
    return result;
}

VlcPlayer::VlcPlayer(libvlc_instance_t* anInstance, libvlc_media_player_t* aPlayer, EventHandler onEvent,
                     FrameHandler onFrame, StreamHandler onStream)
    : instance(anInstance), player(aPlayer), eventHandler(std::move(onEvent)), frameHandler(std::move(onFrame)),
      streamHandler(std::move(onStream)) {}

// Events first, so that stopping reports nothing; the stream's reads return
// at once, so stop's join of the input thread cannot wait on the network;
// stop joins the input and video output threads, so no frame callback or
// stream read runs once it returns; the reader goes last.
VlcPlayer::~VlcPlayer() {
    detachEvents();
    if (reader)
        reader->interrupt();
    libvlc_media_player_stop(player);
    libvlc_media_player_release(player);
    libvlc_release(instance);
    reader.reset();
}

std::string VlcPlayer::libvlcVersion() {
    return libvlc_get_version();
}

std::vector<std::string> VlcPlayer::argsFromEnvironment() {
    std::vector<std::string> args;
    const char* text = std::getenv("VELMO_PLAYER_VLC_ARGS");
    if (!text)
        return args;
    std::istringstream words(text);
    for (std::string word; words >> word;)
        args.push_back(word);
    return args;
}

void VlcPlayer::attachEvents() {
    libvlc_event_manager_t* events = libvlc_media_player_event_manager(player);
    for (libvlc_event_e type : PLAYER_EVENTS)
        libvlc_event_attach(events, type, &VlcPlayer::onVlcEvent, this);
}

void VlcPlayer::detachEvents() {
    libvlc_event_manager_t* events = libvlc_media_player_event_manager(player);
    for (libvlc_event_e type : PLAYER_EVENTS)
        libvlc_event_detach(events, type, &VlcPlayer::onVlcEvent, this);
}

void VlcPlayer::setVideoCallbacks() {
    libvlc_video_set_callbacks(player, &VlcPlayer::onLock, nullptr, &VlcPlayer::onDisplay, this);
    libvlc_video_set_format_callbacks(player, &VlcPlayer::onFormat, &VlcPlayer::onFormatCleanup);
}

bool VlcPlayer::play(const std::string& url, int networkCachingMs) {
    std::unique_ptr<HttpStreamReader> nextReader;
    std::string host, port, target;
    libvlc_media_t* media = nullptr;
    if (HttpStreamReader::parseUrl(url, host, port, target)) {
        nextReader.reset(new HttpStreamReader(url, [this] {
            if (!streamNoticePending.exchange(true))
                streamHandler();
        }));
        media = libvlc_media_new_callbacks(instance, &VlcPlayer::onStreamOpen, &VlcPlayer::onStreamRead,
                                           &VlcPlayer::onStreamSeek, &VlcPlayer::onStreamClose,
                                           nextReader.get());
    } else {
        media = libvlc_media_new_location(instance, url.c_str());
    }
    if (!media)
        return false;
    const std::string caching = ":network-caching=" + std::to_string(networkCachingMs);
    libvlc_media_add_option(media, caching.c_str());
    // The old stream's reads return at once, so that set_media's stop of
    // the old input does not wait for the network.
    if (reader)
        reader->interrupt();
    libvlc_media_player_set_media(player, media);
    libvlc_media_release(media);
    reader = std::move(nextReader);
    playingUrl = url;
    userPaused = false;
    waiting = false;
    seekPending = false;
    // The previous film's input has ended with set_media: its last picture
    // must not stand behind the new one's loading or error note.
    frames.release();
    foundTrack = false;
    foundVideo = false;
    return libvlc_media_player_play(player) == 0;
}

void VlcPlayer::stop() {
    if (reader)
        reader->interrupt();
    libvlc_media_player_stop(player);
    playbackEnded();
}

void VlcPlayer::togglePause() {
    if (waiting) {
        // libvlc is paused already; the wait becomes the user's pause.
        userPaused = true;
        endWaiting(false);
        eventHandler(PlayerEvent::Paused);
        return;
    }
    // libvlc applies a pause or resume later on its input thread, so its
    // state may still be the old one: the user's own pause decides.
    const libvlc_state_t state = libvlc_media_player_get_state(player);
    switch (state) {
    case libvlc_Playing:
    case libvlc_Paused:
        if (userPaused) {
            userPaused = false;
            // A pause asked while a seek was still landing, or while
            // libvlc's input thread waited in a read for bytes, may never
            // have reached libvlc's state: then no state change will
            // announce the play, so the page is told here. That holds also
            // when a wait for data starts now (the bytes of the socket not
            // yet taken by the reader's thread): libvlc stays in its state
            // through the wait, and its end resumes it without a word.
            if (state == libvlc_Playing)
                eventHandler(PlayerEvent::Playing);
            updateWaiting();
            if (!waiting)
                libvlc_media_player_set_pause(player, 0);
        } else {
            userPaused = true;
            libvlc_media_player_set_pause(player, 1);
        }
        break;
    case libvlc_Stopped:
    case libvlc_Ended:
        playAgain();
        break;
    default:
        break; // opening or buffering: it is about to play anyway
    }
}

// After its end libvlc keeps the ended input, to which play is only a
// request to an input that no longer runs: it must be stopped (the stream
// closed) before a new input can start.
void VlcPlayer::playAgain() {
    libvlc_media_player_stop(player);
    if (reader)
        reader->allowReads();
    userPaused = false;
    waiting = false;
    seekPending = false;
    libvlc_media_player_play(player);
}

bool VlcPlayer::isPlaying() const {
    // libvlc applies a pause on its input thread, later; the user's pause
    // counts at once.
    return !userPaused && (waiting || libvlc_media_player_is_playing(player) != 0);
}

bool VlcPlayer::measureBuffer(PlaybackWaitPolicy::Buffer& buffer) {
    if (!reader)
        return false;
    const HttpStreamReader::Progress stream = reader->progress();
    const double lengthMs = static_cast<double>(libvlc_media_player_get_length(player));
    if (stream.size <= 0 || lengthMs <= 0)
        return false;
    const double filmBytesPerSecond = stream.size / (lengthMs / 1000);
    double playingMs = static_cast<double>(std::max<libvlc_time_t>(0, libvlc_media_player_get_time(player)));
    if (seekPending) {
        if (playingMs >= seekTargetMs - SEEK_LANDING_BEFORE_MS && playingMs <= seekTargetMs + SEEK_LANDING_AFTER_MS)
            seekPending = false;
        else
            playingMs = seekTargetMs;
    }
    const double playingByte = playingMs / 1000 * filmBytesPerSecond;
    buffer.aheadSeconds = std::max(0.0, (stream.receivedEnd - playingByte) / filmBytesPerSecond);
    buffer.remainingSeconds = std::max(0.0, (lengthMs - playingMs) / 1000);
    buffer.arrivalRatio = stream.bytesPerSecond / filmBytesPerSecond;
    buffer.measuredSeconds = stream.measuredSeconds;
    buffer.complete = stream.receivedEnd >= stream.size;
    return true;
}

void VlcPlayer::updateWaiting() {
    PlaybackWaitPolicy::Buffer buffer;
    if (!measureBuffer(buffer))
        return;
    if (waiting) {
        if (PlaybackWaitPolicy::mayResume(buffer))
            endWaiting(true);
        return;
    }
    // Only a playing input can be paused: before it plays libvlc may not
    // know yet that the stream can pause, and would stop it instead.
    const libvlc_state_t state = libvlc_media_player_get_state(player);
    const bool pausable = state == libvlc_Playing || (state == libvlc_Paused && !userPaused);
    // Nor before libvlc has made the video output of a film: one made while
    // its decoder is paused is never told of the pause, and after the
    // resume every picture is late by the wait's length and left unshown,
    // the whole film long (its first picture stays). libvlc buffers before
    // it plays, so its input does not run dry in the moment this takes.
    const bool outputMade = !foundVideo || videoOutputs > 0;
    if (!userPaused && pausable && outputMade && PlaybackWaitPolicy::shouldWait(buffer))
        startWaiting();
}

void VlcPlayer::startWaiting() {
    waiting = true;
    libvlc_media_player_set_pause(player, 1);
    eventHandler(PlayerEvent::Buffering);
}

void VlcPlayer::endWaiting(bool resume) {
    waiting = false;
    if (resume && !userPaused)
        libvlc_media_player_set_pause(player, 0);
    eventHandler(PlayerEvent::Buffering);
}

void VlcPlayer::playbackEnded() {
    if (waiting) {
        waiting = false;
        eventHandler(PlayerEvent::Buffering);
    }
    seekPending = false;
}

// libvlc's input thread: the stream callbacks, on the reader libvlc was
// given with the media.
int VlcPlayer::onStreamOpen(void* opaque, void** data, uint64_t* size) {
    *data = opaque;
    return static_cast<HttpStreamReader*>(opaque)->open(*size) ? 0 : -1;
}

ssize_t VlcPlayer::onStreamRead(void* data, unsigned char* buffer, size_t length) {
    return static_cast<HttpStreamReader*>(data)->read(buffer, length);
}

int VlcPlayer::onStreamSeek(void* data, uint64_t offset) {
    return static_cast<HttpStreamReader*>(data)->seek(offset) ? 0 : -1;
}

void VlcPlayer::onStreamClose(void* data) {
    static_cast<HttpStreamReader*>(data)->close();
}

int VlcPlayer::volume() const {
    return wantedVolume;
}

void VlcPlayer::setVolume(int volume) {
    wantedVolume = std::max(0, std::min(volume, MAX_VOLUME));
    libvlc_audio_set_volume(player, wantedVolume);
}

bool VlcPlayer::muted() const {
    return wantedMute;
}

void VlcPlayer::setMuted(bool muted) {
    wantedMute = muted;
    libvlc_audio_set_mute(player, muted ? 1 : 0);
}

void VlcPlayer::applyAudioSettings() {
    libvlc_audio_set_volume(player, wantedVolume);
    libvlc_audio_set_mute(player, wantedMute ? 1 : 0);
}

VlcPlayer::TrackList VlcPlayer::audioTracks() const {
    return trackListOf(libvlc_audio_get_track_description(player), libvlc_audio_get_track(player));
}

VlcPlayer::TrackList VlcPlayer::subtitleTracks() const {
    return trackListOf(libvlc_video_get_spu_description(player), libvlc_video_get_spu(player));
}

bool VlcPlayer::selectAudioTrack(int index) {
    const TrackList tracks = audioTracks();
    if (index < 0 || index >= static_cast<int>(tracks.ids.size()))
        return false;
    return libvlc_audio_set_track(player, tracks.ids[index]) == 0;
}

bool VlcPlayer::selectSubtitleTrack(int index) {
    const TrackList tracks = subtitleTracks();
    if (index < 0 || index >= static_cast<int>(tracks.ids.size()))
        return false;
    return libvlc_video_set_spu(player, tracks.ids[index]) == 0;
}

void VlcPlayer::setDeinterlace(const char* mode) {
    libvlc_video_set_deinterlace(player, mode);
}

int64_t VlcPlayer::timeMs() const {
    return std::max<int64_t>(0, libvlc_media_player_get_time(player));
}

int64_t VlcPlayer::lengthMs() const {
    return std::max<int64_t>(0, libvlc_media_player_get_length(player));
}

double VlcPlayer::position() const {
    const float position = libvlc_media_player_get_position(player);
    return position >= 0 ? position : 0.0;
}

void VlcPlayer::setPosition(double position) {
    position = std::max(0.0, std::min(position, 1.0));
    // Asked first: once stopped, libvlc knows no length until the film
    // opens again.
    const libvlc_time_t lengthMs = libvlc_media_player_get_length(player);
    const libvlc_state_t state = libvlc_media_player_get_state(player);
    if (state == libvlc_Ended || state == libvlc_Stopped)
        playAgain();
    libvlc_media_player_set_position(player, static_cast<float>(position));
    if (!reader || lengthMs <= 0)
        return;
    seekPending = true;
    seekTargetMs = position * static_cast<double>(lengthMs);
    updateWaiting();
}

std::string VlcPlayer::title() const {
    libvlc_media_t* media = libvlc_media_player_get_media(player);
    if (!media)
        return std::string();
    std::string result;
    if (char* text = libvlc_media_get_meta(media, libvlc_meta_Title)) {
        result = text;
        libvlc_free(text);
    }
    libvlc_media_release(media);
    // Without a title of its own a film read through our stream is named
    // by libvlc after its callbacks' address; libvlc names one it fetches
    // itself after the URL's last part, which the page reads the name from.
    if (reader && result == STREAM_MRL)
        result = nameOfUrl(playingUrl);
    return result;
}

void VlcPlayer::readFrame(const std::function<void(const VideoFrame*)>& reader) {
    if (frames.formatGeneration() != shapeGeneration)
        learnDisplayShape();
    frames.readFront(reader);
}

// The display shape of the pictures of the current format. Asked again
// until it is known.
void VlcPlayer::learnDisplayShape() {
    const unsigned generation = frames.formatGeneration();
    unsigned width = 0;
    unsigned height = 0;
    if (!filmShape(width, height))
        return;
    frames.setDisplayShape(generation, width, height);
    shapeGeneration = generation;
}

// The film's visible size and pixel shape, from the media's track list
// (known once the decoder exists). The main thread and the video output
// thread both ask; neither holds a lock of ours meanwhile.
bool VlcPlayer::filmShape(unsigned& width, unsigned& height) const {
    libvlc_media_t* media = libvlc_media_player_get_media(player);
    if (!media)
        return false;
    bool known = false;
    libvlc_media_track_t** tracks = nullptr;
    const unsigned count = libvlc_media_tracks_get(media, &tracks);
    for (unsigned i = 0; i < count && !known; ++i) {
        const libvlc_video_track_t* video = tracks[i]->i_type == libvlc_track_video ? tracks[i]->video : nullptr;
        if (!video || video->i_width == 0 || video->i_height == 0)
            continue;
        uint64_t shownWidth = video->i_width;
        if (video->i_sar_num && video->i_sar_den)
            shownWidth = shownWidth * video->i_sar_num / video->i_sar_den;
        width = static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(shownWidth, 1u << 16)));
        height = video->i_height;
        known = true;
    }
    if (tracks)
        libvlc_media_tracks_release(tracks, count);
    libvlc_media_release(media);
    return known;
}

void VlcPlayer::setPictureBox(unsigned width, unsigned height) {
    boxWidth = width;
    boxHeight = height;
}

// libvlc's event threads (the main thread for the events of stop).
void VlcPlayer::onVlcEvent(const libvlc_event_t* event, void* data) {
    auto* self = static_cast<VlcPlayer*>(data);
    switch (event->type) {
    case libvlc_MediaPlayerTimeChanged:
        if (!self->timeNoticePending.exchange(true))
            self->eventHandler(PlayerEvent::TimeChanged);
        break;
    case libvlc_MediaPlayerPlaying:
        self->eventHandler(PlayerEvent::Playing);
        break;
    case libvlc_MediaPlayerPaused:
        self->eventHandler(PlayerEvent::Paused);
        break;
    case libvlc_MediaPlayerStopped:
        self->eventHandler(PlayerEvent::Stopped);
        break;
    case libvlc_MediaPlayerESAdded:
        self->foundTrack = true;
        if (event->u.media_player_es_changed.i_type == libvlc_track_video)
            self->foundVideo = true;
        break;
    case libvlc_MediaPlayerVout:
        self->videoOutputs = event->u.media_player_vout.new_count;
        break;
    case libvlc_MediaPlayerEndReached:
        // libvlc's catch-all demuxer takes any bytes and "plays" them to
        // the end without finding a single track: for the page that file
        // could not be played.
        self->eventHandler(self->foundTrack ? PlayerEvent::EndReached : PlayerEvent::EncounteredError);
        break;
    case libvlc_MediaPlayerEncounteredError:
        self->eventHandler(PlayerEvent::EncounteredError);
        break;
    default:
        break;
    }
}

// The video output thread, each time it settles on a format (more than once
// at the start: it tries other chromas before this one).
unsigned VlcPlayer::onFormat(void** opaque, char* chroma, unsigned* width, unsigned* height, unsigned* pitches,
                             unsigned* lines) {
    auto* self = static_cast<VlcPlayer*>(*opaque);
    std::memcpy(chroma, "RV32", 4);
    self->pictureSize(*width, *height);
    self->frames.configure(*width, *height, pitches[0], lines[0]);
    return 1;
}

// The video output thread: the size to ask libvlc for, in place of the one
// it offers. Its offer is the decoder's padded buffer (1280x738 for a
// 1280x720 film), over which it would stretch the picture; asked for the
// film's own shape fitted to the plug-in's box, it converts and scales in
// one pass on its own thread, and the painter on the main thread has
// nothing left to scale. A box that changes later (full screen) is scaled
// to by the painter until the next format.
void VlcPlayer::pictureSize(unsigned& width, unsigned& height) const {
    filmShape(width, height);
    const FramePainter::Area fit = FramePainter::fitted(width, height, boxWidth, boxHeight);
    if (fit.width != 0 && fit.height != 0) {
        width = fit.width;
        height = fit.height;
    }
}

void VlcPlayer::onFormatCleanup(void* opaque) {
    static_cast<VlcPlayer*>(opaque)->frames.release();
}

void* VlcPlayer::onLock(void* opaque, void** planes) {
    planes[0] = static_cast<VlcPlayer*>(opaque)->frames.lockBack();
    return nullptr;
}

void VlcPlayer::onDisplay(void* opaque, void*) {
    auto* self = static_cast<VlcPlayer*>(opaque);
    self->frames.present();
    if (!self->frameNoticePending.exchange(true))
        self->frameHandler();
}
