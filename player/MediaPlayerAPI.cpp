/*
 * Builds the script object the page uses for the player. The constructor registers the version
 * property, play, stop, the member objects and the two listener methods. Each one reaches the
 * plugin or its libvlc player only when it is called. play checks its argument and hands the URL
 * to the plugin, which decides whether libvlc gets it. The listener methods check (name,
 * function), find the event and change the plugin's listener lists, throwing ScriptError for bad
 * arguments or an unknown name.
 */
#include "MediaPlayerAPI.h"

#include <string>

#include "MediaPlayerPlugin.h"
#include "PlayerMemberObjects.h"
#include "VlcPlayer.h"
#include "kit/ScriptError.h"

using npkit::Variant;
using npkit::VariantList;

const char* const MediaPlayerAPI::VERSION = "1.0.0";

namespace {

// Wraps a member object, built from the plugin plus any extra constructor arguments such as a
// track kind, as a script value; each call makes a new object.
template <class Member, class... Extra>
Variant memberObject(const std::weak_ptr<MediaPlayerPlugin>& plugin, Extra... extra) {
    return Variant(std::shared_ptr<npkit::JSAPI>(std::make_shared<Member>(plugin, extra...)));
}

} // namespace

MediaPlayerAPI::MediaPlayerAPI(std::weak_ptr<MediaPlayerPlugin> plugin)
    : PlayerScriptObject("<JSAPI-Auto Javascript Object>", plugin) {
    registerProperty("version", [] {
        // Computed on each read, so it names whatever libvlc version VlcPlayer reports at that
        // moment.
        return Variant(std::string(VERSION) + " (libvlc " + VlcPlayer::libvlcVersion() + ")");
    });
    registerMethod("play", [this](const VariantList& args) {
        const Variant& url = argument(args, 0);
        // Only a string is accepted here; whether it is an http or https URL is judged by the
        // plugin's play, which reports an error event rather than throwing.
        if (!url.isString())
            throw npkit::ScriptError("Invalid argument");
        this->plugin().play(url.asString());
        return Variant();
    });
    registerMethod("stop", [this](const VariantList&) {
        player().stop();
        return Variant();
    });
    // The member objects are made once, here, and kept as fixed attribute values holding the
    // plugin weakly.
    registerMembers(plugin);
    registerMethod("addEventListener", [this](const VariantList& args) {
        changeListener(args, true);
        return Variant();
    });
    registerMethod("removeEventListener", [this](const VariantList& args) {
        changeListener(args, false);
        return Variant();
    });
}

MediaPlayerAPI::~MediaPlayerAPI() = default;

void MediaPlayerAPI::registerMembers(const std::weak_ptr<MediaPlayerPlugin>& plugin) {
    registerAttribute("playlist", memberObject<PlaylistObject>(plugin));
    registerAttribute("audio", memberObject<AudioObject>(plugin));
    registerAttribute("subtitle", memberObject<TrackListObject>(plugin, TrackListObject::Kind::Subtitle));
    registerAttribute("video", memberObject<VideoObject>(plugin));
    registerAttribute("input", memberObject<InputObject>(plugin));
    registerAttribute("mediaDescription", memberObject<MediaDescriptionObject>(plugin));
}

// (name, function[, useCapture]); the third argument is accepted and
// ignored, as the page passes it out of habit.
void MediaPlayerAPI::changeListener(const VariantList& args, bool add) {
    const Variant& name = argument(args, 0);
    const Variant& listener = argument(args, 1);
    if (!name.isString() || !listener.isObject())
        throw npkit::ScriptError("Invalid argument");
    // The match is exact, so a name that is not spelled exactly like a page event name, such as
    // "MediaPlayerPlaying", finds nothing and throws below.
    const auto event = playerEventNamed(name.asString());
    if (!event)
        throw npkit::ScriptError("Unknown event: " + name.asString());
    // Adding a function that is already listening is ignored, and removing one that is not
    // listening does nothing, since MediaEventListeners compares the underlying page objects.
    if (add)
        plugin().listeners().add(*event, listener.asObject());
    else
        plugin().listeners().remove(*event, listener.asObject());
}
