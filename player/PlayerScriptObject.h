#pragma once

#include <memory>
#include <string>

#include "kit/JSAPI.h"
#include "kit/Variant.h"

class MediaPlayerPlugin;
class VlcPlayer;

// What the player's scripting objects share: the plug-in object they act
// on, held weakly (the page may keep a member object longer than the
// plug-in lives), and the reading of the values the page passes.
//
// Threads: the browser's main thread.
class PlayerScriptObject : public npkit::JSAPI {
public:
    PlayerScriptObject(std::string description, std::weak_ptr<MediaPlayerPlugin> plugin);

protected:
    // Each throws ScriptError "The plugin is invalid" once the plug-in
    // object has gone (or the player could not start).
    MediaPlayerPlugin& plugin() const;
    VlcPlayer& player() const;

    // A number, also given as decimal text (a select's value); throws
    // ScriptError "Invalid argument" otherwise.
    static double numberOf(const npkit::Variant& value);
    static int integerOf(const npkit::Variant& value);
    static bool booleanOf(const npkit::Variant& value);
    static const npkit::Variant& argument(const npkit::VariantList& args, size_t index);

private:
    std::weak_ptr<MediaPlayerPlugin> weakPlugin;
};
