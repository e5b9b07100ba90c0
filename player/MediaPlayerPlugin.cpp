#include "MediaPlayerPlugin.h"

#include <algorithm>
#include <cctype>

#include "MediaPlayerAPI.h"
#include "VlcPlayer.h"
#include "kit/Browser.h"
#include "kit/BrowserHost.h"
#include "kit/ScriptError.h"

// Last: its macros (Bool, None...) clash with names in the headers above.
#include <X11/Xlib.h>

namespace {

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

} // namespace

MediaPlayerPlugin::MediaPlayerPlugin() = default;

MediaPlayerPlugin::~MediaPlayerPlugin() = default;

void MediaPlayerPlugin::onPluginReady() {
    params = PlayerParameters::read([this](const std::string& name) { return getParam(name); });
    painter.setBackground(params.backgroundRgb);
    startPlayer();
    if (vlc)
        vlc->setMuted(params.mute);
    if (vlc && params.autoplay && !params.src.empty())
        play(params.src);
}

// The handlers run on libvlc's threads: they only post to the main thread,
// holding the host and this object weakly (dropping the last reference to
// this object there would destroy the player on its own thread).
void MediaPlayerPlugin::startPlayer() {
    std::weak_ptr<npkit::BrowserHost> weakHost = host();
    std::weak_ptr<MediaPlayerPlugin> weakSelf = std::static_pointer_cast<MediaPlayerPlugin>(shared_from_this());
    auto onEvent = [weakHost, weakSelf](PlayerEvent event) {
        if (auto browserHost = weakHost.lock())
            browserHost->scheduleOnMainThread([weakSelf, event] {
                if (auto self = weakSelf.lock())
                    self->deliver(event);
            });
    };
    auto onFrame = [weakHost, weakSelf] {
        if (auto browserHost = weakHost.lock())
            browserHost->scheduleOnMainThread([weakSelf] {
                if (auto self = weakSelf.lock())
                    self->repaint();
            });
    };
    auto onStream = [weakHost, weakSelf] {
        if (auto browserHost = weakHost.lock())
            browserHost->scheduleOnMainThread([weakSelf] {
                if (auto self = weakSelf.lock())
                    self->streamMoved();
            });
    };
    vlc = VlcPlayer::create(VlcPlayer::argsFromEnvironment(), onEvent, onFrame, onStream);
    if (!vlc)
        host()->htmlLog("The media player could not start libvlc");
}

void MediaPlayerPlugin::SetWindow(const NPWindow& window) {
    windowWidth = window.width;
    windowHeight = window.height;
    if (vlc)
        vlc->setPictureBox(windowWidth, windowHeight);
}

// QtWebKit hands a windowless plug-in a pixmap of its own size with each
// GraphicsExpose event: the picture goes to its corner.
bool MediaPlayerPlugin::HandleEvent(void* event) {
    auto* xEvent = static_cast<XEvent*>(event);
    if (!xEvent || xEvent->type != GraphicsExpose)
        return false;
    const XGraphicsExposeEvent& expose = xEvent->xgraphicsexpose;
    FramePainter::Area area;
    area.width = windowWidth ? windowWidth : static_cast<unsigned>(expose.x + expose.width);
    area.height = windowHeight ? windowHeight : static_cast<unsigned>(expose.y + expose.height);
    if (vlc)
        vlc->readFrame([&](const VideoFrame* frame) { painter.paint(frame, expose.display, expose.drawable, area); });
    else
        painter.paint(nullptr, expose.display, expose.drawable, area);
    return true;
}

void MediaPlayerPlugin::shutdown() {
    vlc.reset();
    eventListeners.clear();
}

std::shared_ptr<npkit::JSAPI> MediaPlayerPlugin::createJSAPI() {
    return std::make_shared<MediaPlayerAPI>(std::static_pointer_cast<MediaPlayerPlugin>(shared_from_this()));
}

VlcPlayer& MediaPlayerPlugin::player() {
    if (!vlc)
        throw npkit::ScriptError("The media player is not available");
    return *vlc;
}

bool MediaPlayerPlugin::isPlayableUrl(const std::string& url) {
    return startsWithNoCase(url, "http://") || startsWithNoCase(url, "https://");
}

void MediaPlayerPlugin::play(const std::string& url) {
    VlcPlayer& current = player();
    if (!isPlayableUrl(url)) {
        current.stop();
        postEvent(PlayerEvent::EncounteredError);
        return;
    }
    if (!current.play(url, params.networkCachingMs))
        postEvent(PlayerEvent::EncounteredError);
    repaint(); // the background until the new film's first picture
}

// Main thread: the event reaches the page on a later turn, as libvlc's own
// events do.
void MediaPlayerPlugin::postEvent(PlayerEvent event) {
    std::weak_ptr<MediaPlayerPlugin> weakSelf = std::static_pointer_cast<MediaPlayerPlugin>(shared_from_this());
    host()->scheduleOnMainThread([weakSelf, event] {
        if (auto self = weakSelf.lock())
            self->deliver(event);
    });
}

void MediaPlayerPlugin::deliver(PlayerEvent event) {
    if (!vlc)
        return;
    npkit::VariantList args;
    if (event == PlayerEvent::TimeChanged) {
        vlc->timeNoticeTaken();
        args.push_back(npkit::Variant(static_cast<double>(vlc->timeMs())));
        vlc->updateWaiting();
    } else if (event == PlayerEvent::Playing) {
        vlc->applyAudioSettings();
        vlc->updateWaiting();
    } else if (event == PlayerEvent::Buffering) {
        args.push_back(npkit::Variant(vlc->waitingForData() ? 0.0 : 100.0));
    } else if (event == PlayerEvent::Stopped || event == PlayerEvent::EndReached ||
               event == PlayerEvent::EncounteredError) {
        vlc->playbackEnded();
        if (event == PlayerEvent::Stopped)
            repaint(); // the picture has gone: the background shows again
    }
    eventListeners.dispatch(event, args);
}

// Main thread: more of the stream arrived (or it failed).
void MediaPlayerPlugin::streamMoved() {
    if (!vlc)
        return;
    vlc->streamNoticeTaken();
    vlc->updateWaiting();
}

// Main thread: a new picture is ready; the browser answers with a paint
// event.
void MediaPlayerPlugin::repaint() {
    if (!vlc)
        return;
    vlc->frameNoticeTaken();
    NPP npp = host()->instance();
    if (!npp || !npkit::Browser::functions().invalidaterect)
        return;
    NPRect rect;
    rect.top = 0;
    rect.left = 0;
    rect.bottom = static_cast<uint16_t>(std::min<uint32_t>(windowHeight, UINT16_MAX));
    rect.right = static_cast<uint16_t>(std::min<uint32_t>(windowWidth, UINT16_MAX));
    npkit::Browser::functions().invalidaterect(npp, &rect);
}
