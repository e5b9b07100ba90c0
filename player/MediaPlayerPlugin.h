#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "FramePainter.h"
#include "MediaEventListeners.h"
#include "PlayerEvent.h"
#include "PlayerParameters.h"
#include "kit/PluginCore.h"

class VlcPlayer;

// The media player object on a page: reads its parameters, owns the libvlc
// player, paints the newest picture when the browser asks, and hands the
// player's events to the page's listeners.
//
// Threads: every hook and method runs on the browser's main thread. The
// libvlc player calls back from its own threads; those callbacks hold the
// browser host and this object only weakly and post to the main thread
// through the host, so a callback arriving after NPP_Destroy finds nothing
// (the kit drops calls for an instance that has gone).
//
// Destroy order (shutdown): the libvlc player first (events detached, then
// playback stopped, which joins libvlc's threads), then the listeners; the
// kit then ends the host, dropping whatever was still queued.
class MediaPlayerPlugin : public npkit::PluginCore {
public:
    MediaPlayerPlugin();
    ~MediaPlayerPlugin() override;

    void onPluginReady() override;
    void SetWindow(const NPWindow& window) override;
    bool HandleEvent(void* event) override;
    void shutdown() override;
    std::shared_ptr<npkit::JSAPI> createJSAPI() override;
    bool isWindowless() override { return true; }

    // The libvlc player; throws ScriptError when libvlc could not start or
    // the object has been destroyed.
    VlcPlayer& player();
    // Plays an http or https URL; anything else stops playback and reports
    // "MediaPlayerEncounteredError" without handing the URL to libvlc.
    void play(const std::string& url);
    MediaEventListeners& listeners() { return eventListeners; }

    static bool isPlayableUrl(const std::string& url);

private:
    void startPlayer();
    void postEvent(PlayerEvent event);
    void deliver(PlayerEvent event);
    void streamMoved();
    void repaint();

    PlayerParameters params;
    std::unique_ptr<VlcPlayer> vlc;
    FramePainter painter;
    MediaEventListeners eventListeners;
    uint32_t windowWidth = 0;
    uint32_t windowHeight = 0;
};
