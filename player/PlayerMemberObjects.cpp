/*
 * Defines the member objects hung off the player object: playlist, the audio and subtitle track
 * lists, video with its deinterlace child, input and media description. Their properties and
 * methods call player() on every access and hold no player of their own. Setters convert page
 * values with integerOf, booleanOf or numberOf. Values the player or the mode table rejects become
 * "Invalid argument".
 */
#include "PlayerMemberObjects.h"

#include <string>

#include "VlcPlayer.h"
#include "kit/ScriptError.h"

using npkit::Variant;
using npkit::VariantList;

namespace {

// The same description text MediaPlayerAPI gives the kit for the main object.
const char* const OBJECT_DESCRIPTION = "<JSAPI-Auto Javascript Object>";

// The deinterlacing filters libvlc knows.
const char* const DEINTERLACE_MODES[] = {"blend", "bob",     "discard", "linear",   "mean",
                                         "x",     "yadif",   "yadif2x", "phosphor", "ivtc"};

// Returns the table's own pointer rather than the name's c_str, so the text outlives the page's
// string; an unknown name throws before the player is touched.
const char* deinterlaceMode(const std::string& name) {
    for (const char* mode : DEINTERLACE_MODES)
        if (name == mode)
            return mode;
    throw npkit::ScriptError("Invalid argument");
}

} // namespace

PlaylistObject::PlaylistObject(std::weak_ptr<MediaPlayerPlugin> plugin)
    : PlayerScriptObject(OBJECT_DESCRIPTION, std::move(plugin)) {
    registerMethod("togglePause", [this](const VariantList&) {
        player().togglePause();
        return Variant();
    });
    registerProperty("isPlaying", [this] { return Variant(player().isPlaying()); });
}

TrackListObject::TrackListObject(std::weak_ptr<MediaPlayerPlugin> plugin, Kind aKind)
    : PlayerScriptObject(OBJECT_DESCRIPTION, std::move(plugin)), kind(aKind) {
    // Fetches the whole list again on each access, so current, count and description follow track
    // changes libvlc makes while the film plays.
    auto tracks = [this] {
        return kind == Kind::Audio ? player().audioTracks() : player().subtitleTracks();
    };
    registerProperty(
        "track", [tracks] { return Variant(static_cast<int32_t>(tracks().current)); },
        [this](const Variant& value) {
            // The select call judges the index, and a false answer becomes a script error.
            const int index = integerOf(value);
            const bool selected =
                kind == Kind::Audio ? player().selectAudioTrack(index) : player().selectSubtitleTrack(index);
            if (!selected)
                throw npkit::ScriptError("Invalid argument");
        });
    registerProperty("count", [tracks] { return Variant(static_cast<int32_t>(tracks().names.size())); });
    registerMethod("description", [tracks](const VariantList& args) {
        const int index = integerOf(argument(args, 0));
        const VlcPlayer::TrackList list = tracks();
        // Bounds come from the list fetched for this call: with three names, indexes 0 to 2 pass,
        // while 3 or -1 throw.
        if (index < 0 || index >= static_cast<int>(list.names.size()))
            throw npkit::ScriptError("Invalid argument");
        return Variant(list.names[index]);
    });
}

// Audio is a track list of kind Audio plus volume and mute; the subtitle object is a plain
// TrackListObject of kind Subtitle.
AudioObject::AudioObject(std::weak_ptr<MediaPlayerPlugin> plugin)
    : TrackListObject(std::move(plugin), Kind::Audio) {
    registerProperty(
        "volume", [this] { return Variant(static_cast<int32_t>(player().volume())); },
        [this](const Variant& value) { player().setVolume(integerOf(value)); });
    registerProperty(
        "mute", [this] { return Variant(player().muted()); },
        [this](const Variant& value) { player().setMuted(booleanOf(value)); });
}

DeinterlaceObject::DeinterlaceObject(std::weak_ptr<MediaPlayerPlugin> plugin)
    : PlayerScriptObject(OBJECT_DESCRIPTION, std::move(plugin)) {
    registerMethod("enable", [this](const VariantList& args) {
        const Variant& mode = argument(args, 0);
        if (!mode.isString())
            throw npkit::ScriptError("Invalid argument");
        player().setDeinterlace(deinterlaceMode(mode.asString()));
        return Variant();
    });
    registerMethod("disable", [this](const VariantList&) {
        // disable passes no mode, a null pointer, where enable passes one of the table's names.
        player().setDeinterlace(nullptr);
        return Variant();
    });
}

// plugin is copied rather than moved because the deinterlace child made below needs it too.
VideoObject::VideoObject(std::weak_ptr<MediaPlayerPlugin> plugin)
    : PlayerScriptObject(OBJECT_DESCRIPTION, plugin) {
    registerAttribute("deinterlace", Variant(std::shared_ptr<npkit::JSAPI>(std::make_shared<DeinterlaceObject>(plugin))));
}

InputObject::InputObject(std::weak_ptr<MediaPlayerPlugin> plugin)
    : PlayerScriptObject(OBJECT_DESCRIPTION, std::move(plugin)) {
    // Milliseconds are handed over as double, since they can pass the int32 range that the other
    // properties use, which is about 24.8 days of film.
    registerProperty("time", [this] { return Variant(static_cast<double>(player().timeMs())); });
    registerProperty("length", [this] { return Variant(static_cast<double>(player().lengthMs())); });
    registerProperty(
        "position", [this] { return Variant(player().position()); },
        [this](const Variant& value) { player().setPosition(numberOf(value)); });
}

MediaDescriptionObject::MediaDescriptionObject(std::weak_ptr<MediaPlayerPlugin> plugin)
    : PlayerScriptObject(OBJECT_DESCRIPTION, std::move(plugin)) {
    registerProperty("title", [this] { return Variant(player().title()); });
}
