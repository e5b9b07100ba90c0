// The media player plug-in as a browser sees it: loaded with dlopen, driven
// through the NPAPI tables by a FakeBrowser, playing clips made by ffmpeg
// from a loopback HTTP server with byte ranges. libvlc gets a dummy audio
// output (no sound card where the tests run); the painting test starts an
// Xvfb of its own.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeBrowser.h"
#include "PluginLibrary.h"
#include "PluginTestSupport.h"
#include "RangeHttpServer.h"
#include "TestMedia.h"
#include "XvfbDisplay.h"
#include "support/TempDir.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace plugin_test {
namespace {

const char* const MIME_TYPE = "application/x-fb-vlc";
const char* const FILM_PATH = "/play/film.mkv";
const char* const LONG_PATH = "/play/long.mkv";
const char* const NOISE_PATH = "/play/not-media.bin";
const char* const NUMBERED_PATH = "/play/numbered.mkv";

const char* const EVENTS[] = {"MediaPlayerTimeChanged",      "MediaPlayerPlaying", "MediaPlayerPaused",
                              "MediaPlayerEncounteredError", "MediaPlayerStopped", "MediaPlayerEndReached",
                              "MediaPlayerBuffering"};

// libvlc's options for every player of the tests, set before main while
// the process has one thread (libvlc reads them when an instance starts): a
// dummy audio output, as there is no sound card, and a read-ahead in
// proportion to clips of a few hundred kilobytes. libvlc reads up to 16 MiB
// ahead and reaches a forward seek inside that window by reading on, which
// for a film is a small part but for these clips is all of them.
const bool vlcArgsSet = ::setenv("VELMO_PLAYER_VLC_ARGS",
                                 "--aout=adummy --prefetch-buffer-size=32 --prefetch-read-size=16384", 0) == 0;

// One <object type="application/x-fb-vlc"> on the page, with a page
// function listening to each event.
class PlayerObject {
public:
    PlayerObject(FakeBrowser& aBrowser, PluginLibrary& aLibrary) : browser(aBrowser), library(aLibrary) {}
    ~PlayerObject() { destroy(); }

    bool create(const std::map<std::string, std::string>& params = {}) {
        if (library.newInstance(&npp, params) != NPERR_NO_ERROR) {
            ADD_FAILURE() << "NPP_New failed";
            return false;
        }
        live = true;
        api = library.scriptableObject(&npp);
        if (!api) {
            ADD_FAILURE() << "no scripting object";
            return false;
        }
        for (const char* event : EVENTS) {
            NPObject* listener = browser.newFunction();
            listeners[event] = listener;
            std::string exception;
            browser.invoke(&npp, api, "addEventListener", {PageValue::of(event), PageValue::of(listener)},
                           &exception);
            if (!exception.empty()) {
                ADD_FAILURE() << "addEventListener " << event << ": " << exception;
                return false;
            }
        }
        return true;
    }

    // The page goes: NPP_Destroy, then the page drops its objects.
    void destroy() {
        if (live)
            library.destroyInstance(&npp);
        live = false;
        if (api)
            browser.release(api);
        api = nullptr;
        for (auto& [name, listener] : listeners)
            browser.release(listener);
        listeners.clear();
    }

    // "audio.count": the members on the way are read as the page would.
    PageValue get(const std::string& path, std::string* exception = nullptr) {
        auto [holder, name] = walk(path);
        return browser.getProperty(&npp, holder.object.get(), name, exception);
    }

    bool set(const std::string& path, const PageValue& value, std::string* exception = nullptr) {
        auto [holder, name] = walk(path);
        return browser.setProperty(&npp, holder.object.get(), name, value, exception);
    }

    PageValue call(const std::string& path, const std::vector<PageValue>& args = {},
                   std::string* exception = nullptr) {
        auto [holder, name] = walk(path);
        return browser.invoke(&npp, holder.object.get(), name, args, exception);
    }

    const std::vector<std::vector<PageValue>>& calls(const std::string& event) const {
        return browser.callsOf(listeners.at(event));
    }
    size_t count(const std::string& event) const { return calls(event).size(); }

    // Runs the browser's main thread until the event has come n times.
    bool waitFor(const std::string& event, size_t n = 1) {
        return pumpUntil([&] { return count(event) >= n; });
    }

    bool pumpUntil(const std::function<bool()>& done) {
        return browser.pumpUntil(done, FakeBrowser::Clock::now() + WAIT_LIMIT);
    }

    double lastTime() const {
        const auto& all = calls("MediaPlayerTimeChanged");
        return all.empty() || all.back().empty() ? -1 : all.back()[0].number;
    }

    NPP_t npp{};
    NPObject* api = nullptr;

private:
    std::pair<PageValue, std::string> walk(const std::string& path) {
        PageValue holder = PageValue::of(api);
        size_t start = 0;
        for (size_t dot; (dot = path.find('.', start)) != std::string::npos; start = dot + 1) {
            holder = browser.getProperty(&npp, holder.object.get(), path.substr(start, dot - start));
            if (!holder.isObject())
                throw std::runtime_error("no object at " + path.substr(0, dot));
        }
        return {holder, path.substr(start)};
    }

    FakeBrowser& browser;
    PluginLibrary& library;
    bool live = false;
    std::map<std::string, NPObject*> listeners;
};

class MediaPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(library.loaded()) << library.error();
        ASSERT_TRUE(server.listening());
        std::string error;
        ASSERT_TRUE(media.make(folder.path(), error)) << error;
        server.addFile(FILM_PATH, TestMedia::readFile(media.film));
        server.addFile(LONG_PATH, TestMedia::readFile(media.longFilm));
        server.addFile(NOISE_PATH, TestMedia::readFile(media.notMedia));
    }

    // The player playing path, its first picture and time reported.
    void startPlaying(PlayerObject& player, const std::string& path) {
        ASSERT_TRUE(player.create());
        player.call("play", {PageValue::of(server.url(path))});
        ASSERT_TRUE(player.waitFor("MediaPlayerPlaying"));
        ASSERT_TRUE(player.waitFor("MediaPlayerTimeChanged"));
    }

    FakeBrowser browser;
    PluginLibrary library{VELMO_MEDIA_PLAYER_LIBRARY, browser, MIME_TYPE};
    RangeHttpServer server;
    TempDir folder;
    TestMedia media;
};

// The page's background behind the painting tests' player ("bgcolor").
const unsigned long BACKGROUND = 0x204080;
const char* const BACKGROUND_PARAM = "#204080";

// What QtWebKit gives a windowless plug-in to paint into: SetWindow with
// no window of its own, then GraphicsExpose events on a pixmap of the
// plug-in's size, here on an Xvfb of the test's own.
class PaintTarget {
public:
    using Pixels = std::vector<unsigned long>; // 0xRRGGBB, row by row

    PaintTarget(unsigned aWidth, unsigned aHeight) : width(aWidth), height(aHeight) {
        if (xvfb.display())
            pixmap = XCreatePixmap(xvfb.display(), DefaultRootWindow(xvfb.display()), width, height, 24);
    }
    ~PaintTarget() {
        if (pixmap)
            XFreePixmap(xvfb.display(), pixmap);
    }
    PaintTarget(const PaintTarget&) = delete;
    PaintTarget& operator=(const PaintTarget&) = delete;

    bool ready() const { return pixmap != 0; }
    const std::string& error() const { return xvfb.error(); }

    // The player with the page's background, told the target's size.
    void attach(PlayerObject& player, PluginLibrary& library, std::map<std::string, std::string> params = {}) {
        params["bgcolor"] = BACKGROUND_PARAM;
        ASSERT_TRUE(player.create(params));
        NPWindow window{};
        window.width = width;
        window.height = height;
        window.type = NPWindowTypeDrawable;
        ASSERT_EQ(library.setWindow(&player.npp, window), NPERR_NO_ERROR);
    }

    // One GraphicsExpose event for the whole pixmap; what the player painted.
    Pixels paint(PlayerObject& player, PluginLibrary& library) {
        Display* display = xvfb.display();
        XEvent event{};
        event.xgraphicsexpose.type = GraphicsExpose;
        event.xgraphicsexpose.display = display;
        event.xgraphicsexpose.drawable = pixmap;
        event.xgraphicsexpose.width = static_cast<int>(width);
        event.xgraphicsexpose.height = static_cast<int>(height);
        EXPECT_EQ(library.handleEvent(&player.npp, &event), 1);
        XImage* image = XGetImage(display, pixmap, 0, 0, width, height, AllPlanes, ZPixmap);
        Pixels pixels;
        pixels.reserve(width * height);
        // Read straight from the image where its layout is the usual one:
        // a pixel at a time through Xlib would keep this thread, which also
        // delivers the player's notices, busy for most of each picture.
        const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
        for (unsigned y = 0; y < height; ++y)
            for (unsigned x = 0; x < width; ++x) {
                if (!direct) {
                    pixels.push_back(XGetPixel(image, static_cast<int>(x), static_cast<int>(y)) & 0xffffff);
                    continue;
                }
                const auto* p = reinterpret_cast<const unsigned char*>(image->data) + y * image->bytes_per_line + 4 * x;
                pixels.push_back(static_cast<unsigned long>(p[2]) << 16 | static_cast<unsigned long>(p[1]) << 8 | p[0]);
            }
        XDestroyImage(image);
        return pixels;
    }

private:
    XvfbDisplay xvfb;
    const unsigned width;
    const unsigned height;
    Pixmap pixmap = 0;
};

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(MediaPlayerTest, OffersExactlyThePlayerMembers) {
    EXPECT_EQ(std::string(library.mimeDescription()).rfind("application/x-fb-vlc:", 0), 0u);
    PlayerObject player(browser, library);
    ASSERT_TRUE(player.create());
    EXPECT_TRUE(browser.windowless(&player.npp));

    const PageValue version = player.get("version");
    ASSERT_TRUE(version.isString());
    EXPECT_FALSE(version.text.empty());

    const std::map<std::string, std::vector<std::string>> members = {
        {"", {"version", "play", "stop", "playlist", "audio", "subtitle", "video", "input", "mediaDescription",
              "addEventListener", "removeEventListener"}},
        {"playlist", {"togglePause", "isPlaying"}},
        {"audio", {"track", "count", "description", "volume", "mute"}},
        {"subtitle", {"track", "count", "description"}},
        {"video", {"deinterlace"}},
        {"video.deinterlace", {"enable", "disable"}},
        {"input", {"time", "length", "position"}},
        {"mediaDescription", {"title"}},
    };
    for (const auto& [path, names] : members) {
        const PageValue member = path.empty() ? PageValue::of(player.api) : player.get(path);
        NPObject* object = member.object.get();
        ASSERT_NE(object, nullptr) << path;
        std::vector<std::string> expected = names;
        expected.push_back("toString");
        EXPECT_EQ(sorted(browser.memberNames(object)), sorted(expected)) << path;
    }

    std::string exception;
    NPObject* listener = browser.newFunction();
    player.call("addEventListener", {PageValue::of("MediaPlayerOpening"), PageValue::of(listener)}, &exception);
    EXPECT_FALSE(exception.empty()) << "an event the player does not have";
    browser.release(listener);
}

TEST_F(MediaPlayerTest, PlaysAFilmWithItsTracksAndControls) {
    PlayerObject player(browser, library);
    ASSERT_NO_FATAL_FAILURE(startPlaying(player, FILM_PATH));
    EXPECT_GE(player.lastTime(), 0);
    EXPECT_TRUE(player.get("playlist.isPlaying").boolean);
    EXPECT_NEAR(player.get("input.length").number, 3000, 300);
    EXPECT_EQ(player.get("mediaDescription.title").text, "Velmo test film");
    EXPECT_TRUE(player.pumpUntil([&] { return browser.invalidations(&player.npp) > 0; }))
        << "every new picture asks the browser to paint";

    // Tracks: libvlc's list, "Disable" first; the page's select shows
    // description(i) for i below count and selects i == track.
    ASSERT_TRUE(player.pumpUntil([&] { return player.get("audio.count").number == 3; }));
    EXPECT_EQ(player.call("audio.description", {PageValue::of(0.0)}).text, "Disable");
    const std::string english = player.call("audio.description", {PageValue::of(1.0)}).text;
    const std::string french = player.call("audio.description", {PageValue::of(2.0)}).text;
    EXPECT_NE(english.find("English"), std::string::npos) << english;
    EXPECT_NE(french.find("French"), std::string::npos) << french;
    EXPECT_EQ(player.get("audio.track").number, 1);
    EXPECT_TRUE(player.set("audio.track", PageValue::of("2"))) << "a select's value is text";
    EXPECT_TRUE(player.pumpUntil([&] { return player.get("audio.track").number == 2; }));

    ASSERT_TRUE(player.pumpUntil([&] { return player.get("subtitle.count").number == 2; }));
    EXPECT_EQ(player.call("subtitle.description", {PageValue::of(0.0)}).text, "Disable");
    EXPECT_NE(player.call("subtitle.description", {PageValue::of(1.0)}).text.find("English"), std::string::npos);
    EXPECT_TRUE(player.set("subtitle.track", PageValue::of(1.0)));
    EXPECT_TRUE(player.pumpUntil([&] { return player.get("subtitle.track").number == 1; }));
    EXPECT_TRUE(player.set("subtitle.track", PageValue::of(0.0)));
    EXPECT_TRUE(player.pumpUntil([&] { return player.get("subtitle.track").number == 0; }));

    struct BadCall {
        const char* what;
        std::function<void(std::string*)> run;
    } badCalls[] = {
        {"audio track past the list", [&](std::string* e) { player.set("audio.track", PageValue::of(3.0), e); }},
        {"subtitle track -1", [&](std::string* e) { player.set("subtitle.track", PageValue::of(-1.0), e); }},
        {"description past the list",
         [&](std::string* e) { player.call("audio.description", {PageValue::of(9.0)}, e); }},
        {"volume as words", [&](std::string* e) { player.set("audio.volume", PageValue::of("loud"), e); }},
        {"unknown deinterlace mode",
         [&](std::string* e) { player.call("video.deinterlace.enable", {PageValue::of("sideways")}, e); }},
        {"writing the length", [&](std::string* e) { player.set("input.length", PageValue::of(5.0), e); }},
        {"play without a URL", [&](std::string* e) { player.call("play", {}, e); }},
    };
    for (const auto& bad : badCalls) {
        std::string exception;
        bad.run(&exception);
        EXPECT_FALSE(exception.empty()) << bad.what;
    }

    for (double volume : {50.0, 200.0, 0.0, 100.0}) {
        EXPECT_TRUE(player.set("audio.volume", PageValue::of(volume)));
        EXPECT_EQ(player.get("audio.volume").number, volume);
    }
    for (bool mute : {true, false}) {
        EXPECT_TRUE(player.set("audio.mute", PageValue::of(mute)));
        EXPECT_EQ(player.get("audio.mute").boolean, mute);
    }
    for (const char* mode : {"blend", "yadif"}) {
        std::string exception;
        player.call("video.deinterlace.enable", {PageValue::of(mode)}, &exception);
        EXPECT_EQ(exception, "") << mode;
    }
    std::string exception;
    player.call("video.deinterlace.disable", {}, &exception);
    EXPECT_EQ(exception, "");

    player.call("playlist.togglePause");
    ASSERT_TRUE(player.waitFor("MediaPlayerPaused"));
    EXPECT_FALSE(player.get("playlist.isPlaying").boolean);
    player.call("playlist.togglePause");
    ASSERT_TRUE(player.waitFor("MediaPlayerPlaying", 2));
    EXPECT_TRUE(player.get("playlist.isPlaying").boolean);

    player.call("stop");
    ASSERT_TRUE(player.waitFor("MediaPlayerStopped"));
    EXPECT_FALSE(player.get("playlist.isPlaying").boolean);
    EXPECT_EQ(player.count("MediaPlayerEncounteredError"), 0u);
}

// "autoplay" with "src" plays at once; "mute" starts muted.
TEST_F(MediaPlayerTest, AutoplayPlaysTheSourceToTheEnd) {
    PlayerObject player(browser, library);
    ASSERT_TRUE(player.create({{"autoplay", "true"}, {"mute", "true"}, {"src", server.url(FILM_PATH)},
                               {"network-caching", "300"}, {"bgcolor", "#000000"}}));
    ASSERT_TRUE(player.waitFor("MediaPlayerPlaying"));
    EXPECT_TRUE(player.get("audio.mute").boolean);
    ASSERT_TRUE(player.waitFor("MediaPlayerEndReached"));
    EXPECT_GE(player.count("MediaPlayerTimeChanged"), 1u);
    EXPECT_GE(player.lastTime(), 2000);
    EXPECT_EQ(player.count("MediaPlayerEncounteredError"), 0u);
}

// A source that sends the player on to another address (an advertising
// network's media often does) is followed there.
TEST_F(MediaPlayerTest, FollowsARedirect) {
    server.redirect("/play/moved.mkv", server.url(FILM_PATH));
    PlayerObject player(browser, library);
    ASSERT_NO_FATAL_FAILURE(startPlaying(player, "/play/moved.mkv"));
    EXPECT_EQ(player.get("mediaDescription.title").text, "Velmo test film");
    EXPECT_TRUE(player.waitFor("MediaPlayerEndReached"));
    EXPECT_EQ(player.count("MediaPlayerEncounteredError"), 0u);
}

// Only http and https reach libvlc; anything else, and a file that is not
// media, is an error for the page.
TEST_F(MediaPlayerTest, UnplayableSourcesReportAnError) {
    PlayerObject player(browser, library);
    ASSERT_TRUE(player.create());
    const struct {
        std::string url;
        bool reachesServer;
    } cases[] = {
        {server.url(NOISE_PATH), true},
        {"file://" + media.film, false},
        {"ftp://127.0.0.1:" + std::to_string(server.port()) + FILM_PATH, false},
        {"javascript:alert(1)", false},
        {"", false},
        {"httpx://127.0.0.1:" + std::to_string(server.port()) + FILM_PATH, false},
    };
    size_t errors = 0;
    for (const auto& c : cases) {
        const size_t requestsBefore = server.requests().size();
        const size_t playingBefore = player.count("MediaPlayerPlaying");
        player.call("play", {PageValue::of(c.url)});
        ASSERT_TRUE(player.waitFor("MediaPlayerEncounteredError", ++errors)) << c.url;
        EXPECT_EQ(server.requests().size() > requestsBefore, c.reachesServer) << c.url;
        EXPECT_FALSE(player.get("playlist.isPlaying").boolean) << c.url;
        if (!c.reachesServer) {
            EXPECT_EQ(player.count("MediaPlayerPlaying"), playingBefore) << c.url << " reached libvlc";
        }
    }

    // The player is still usable.
    const size_t playing = player.count("MediaPlayerPlaying");
    player.call("play", {PageValue::of(server.url(FILM_PATH))});
    EXPECT_TRUE(player.waitFor("MediaPlayerPlaying", playing + 1));
}

// A seek past what has arrived closes the stream and asks the server for
// the bytes from the new offset: the engine then fetches from there.
TEST_F(MediaPlayerTest, SeekingAsksTheServerForTheNewOffset) {
    // The first answer stops at a third (a file still downloading), so the
    // seek lands past everything that has arrived.
    const double size = static_cast<double>(TestMedia::readFile(media.longFilm).size());
    server.holdAt(LONG_PATH, static_cast<size_t>(size / 3));
    PlayerObject player(browser, library);
    ASSERT_NO_FATAL_FAILURE(startPlaying(player, LONG_PATH));
    const size_t before = server.requests().size();
    EXPECT_TRUE(player.set("input.position", PageValue::of(0.6)));
    // libvlc moves its reading only between two reads: the one waiting at
    // the hold must end first (a source that delivers a little more, and
    // stops again well before the seek's offset).
    server.holdAt(LONG_PATH, static_cast<size_t>(0.4 * size));

    auto rangedNearHalf = [&] {
        const auto requests = server.requests();
        for (size_t i = before; i < requests.size(); ++i)
            if (requests[i].path == LONG_PATH && requests[i].rangeFirst > 0.45 * size &&
                requests[i].rangeFirst < 0.75 * size)
                return true;
        return false;
    };
    EXPECT_TRUE(player.pumpUntil(rangedNearHalf));
    // Nothing of the new position has arrived: the player waits (the page
    // shows its loading note) until it has, then plays from there.
    ASSERT_TRUE(player.waitFor("MediaPlayerBuffering", 1));
    EXPECT_EQ(player.calls("MediaPlayerBuffering")[0].at(0).number, 0);
    server.resume();
    ASSERT_TRUE(player.waitFor("MediaPlayerBuffering", 2));
    EXPECT_EQ(player.calls("MediaPlayerBuffering")[1].at(0).number, 100);
    EXPECT_TRUE(player.pumpUntil([&] { return player.lastTime() >= 3500; }));
    EXPECT_GE(player.get("input.position").number, 0.4);
    EXPECT_EQ(player.count("MediaPlayerEncounteredError"), 0u);
}

// A user's pause during the player's wait for data stays a pause once the
// data is there; play then plays on from where it stood.
TEST_F(MediaPlayerTest, AUsersPauseOutlastsAWaitForData) {
    const double size = static_cast<double>(TestMedia::readFile(media.longFilm).size());
    server.holdAt(LONG_PATH, static_cast<size_t>(size / 3));
    PlayerObject player(browser, library);
    ASSERT_NO_FATAL_FAILURE(startPlaying(player, LONG_PATH));
    // From here the source trickles (a tenth of the film's rate), so the
    // wait lasts until the test lets the rest come.
    server.throttle(LONG_PATH, 0.1 * size / 8);
    EXPECT_TRUE(player.set("input.position", PageValue::of(0.6)));
    server.holdAt(LONG_PATH, static_cast<size_t>(0.4 * size));
    ASSERT_TRUE(player.waitFor("MediaPlayerBuffering", 1));
    EXPECT_TRUE(player.get("playlist.isPlaying").boolean) << "waiting, not paused by the user";

    player.call("playlist.togglePause");
    ASSERT_TRUE(player.waitFor("MediaPlayerBuffering", 2));
    EXPECT_EQ(player.calls("MediaPlayerBuffering")[1].at(0).number, 100) << "the loading note goes";
    ASSERT_TRUE(player.waitFor("MediaPlayerPaused"));
    EXPECT_FALSE(player.get("playlist.isPlaying").boolean);

    // Every byte arrives; the notices of its arrival reach the player.
    const size_t playing = player.count("MediaPlayerPlaying");
    server.throttle(LONG_PATH, 0);
    server.resume();
    ASSERT_TRUE(player.pumpUntil([&] { return server.openAnswers() == 0; }));
    for (int turn = 0; turn < 20; ++turn)
        browser.pumpOnce();
    EXPECT_EQ(player.count("MediaPlayerPlaying"), playing) << "the player did not resume on its own";
    EXPECT_FALSE(player.get("playlist.isPlaying").boolean);

    // On a busy machine the reader's thread may not have taken the last
    // bytes out of its socket yet: the resume then waits for them, and is
    // announced all the same.
    player.call("playlist.togglePause");
    ASSERT_TRUE(player.waitFor("MediaPlayerPlaying", playing + 1));
    EXPECT_TRUE(player.pumpUntil([&] { return player.lastTime() >= 5500; }));
    EXPECT_EQ(player.count("MediaPlayerEncounteredError"), 0u);
}

// A source that stops delivering mid-file leaves the player waiting, not
// failing; once data comes again it plays on to the end.
// A film without a title of its own is named after the URL's last part,
// from which the page takes the "dn" name.
TEST_F(MediaPlayerTest, AnUntitledFilmIsNamedAfterItsUrl) {
    server.addFile("/play?xl=5&dn=the%20film.mkv", TestMedia::readFile(media.longFilm));
    PlayerObject player(browser, library);
    ASSERT_NO_FATAL_FAILURE(startPlaying(player, "/play?xl=5&dn=the%20film.mkv"));
    EXPECT_EQ(player.get("mediaDescription.title").text, "play?xl=5&dn=the film.mkv");
}

TEST_F(MediaPlayerTest, AStalledStreamWaitsAndResumes) {
    const size_t size = TestMedia::readFile(media.longFilm).size();
    server.holdAt(LONG_PATH, size / 2);
    PlayerObject player(browser, library);
    ASSERT_NO_FATAL_FAILURE(startPlaying(player, LONG_PATH));
    ASSERT_TRUE(player.pumpUntil([&] { return server.holding(); }));

    // Everything before the hold has been played once the time stands
    // still for a while (the check is only ever too early, never wrong:
    // either way the stall lasts).
    double still = -1;
    auto since = FakeBrowser::Clock::now();
    ASSERT_TRUE(player.pumpUntil([&] {
        if (player.lastTime() != still) {
            still = player.lastTime();
            since = FakeBrowser::Clock::now();
        }
        return FakeBrowser::Clock::now() - since > std::chrono::seconds(1);
    }));
    EXPECT_LT(still, 7000);
    EXPECT_EQ(player.count("MediaPlayerEncounteredError"), 0u);
    EXPECT_EQ(player.count("MediaPlayerEndReached"), 0u);
    EXPECT_EQ(player.count("MediaPlayerStopped"), 0u);

    server.resume();
    EXPECT_TRUE(player.pumpUntil([&] { return player.lastTime() > still; }));
    EXPECT_TRUE(player.waitFor("MediaPlayerEndReached"));
    EXPECT_EQ(player.count("MediaPlayerEncounteredError"), 0u);
}

// NPP_Destroy (popup closed, page reloaded) while libvlc works, also while
// it waits for data that does not come: playback stops, the stream is
// closed, and nothing of the old object reaches a new one the browser makes
// at the same address.
TEST_F(MediaPlayerTest, DestroyingStopsPlaybackAndDropsLateCallbacks) {
    const size_t size = TestMedia::readFile(media.longFilm).size();
    const struct {
        const char* moment;
        bool waitForPictures;
        bool stall;
    } moments[] = {
        {"while opening", false, false},
        {"while playing", true, false},
        {"while the stream stalls", true, true},
    };
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.moment);
        if (moment.stall)
            server.holdAt(LONG_PATH, size / 2);
        auto player = std::make_unique<PlayerObject>(browser, library);
        ASSERT_TRUE(player->create());
        player->call("play", {PageValue::of(server.url(LONG_PATH))});
        if (moment.waitForPictures) {
            ASSERT_TRUE(player->waitFor("MediaPlayerTimeChanged"));
            ASSERT_TRUE(player->pumpUntil([&] { return browser.invalidations(&player->npp) > 0; }));
        }
        if (moment.stall) {
            ASSERT_TRUE(player->pumpUntil([&] { return server.holding(); }));
        }
        NPP_t* address = &player->npp;
        const size_t cutShort = server.answersCutShort();
        player->destroy();
        if (moment.stall) {
            // The held answer goes on once released and finds the
            // connection closed.
            server.resume();
            EXPECT_TRUE(waitUntil([&] { return server.answersCutShort() > cutShort; })) << "the stream was closed";
        }
        EXPECT_TRUE(waitUntil([&] { return server.openAnswers() == 0; })) << "the stream was closed";

        // A new object at the same NPP: the old one's queued calls find
        // no instance of their generation.
        PlayerObject next(browser, library);
        next.npp = *address;
        ASSERT_TRUE(next.create());
        const size_t invalidationsBefore = browser.invalidations(&next.npp);
        for (int turn = 0; turn < 5; ++turn)
            browser.pumpOnce();
        for (const char* event : EVENTS)
            EXPECT_EQ(next.count(event), 0u) << event;
        EXPECT_EQ(browser.invalidations(&next.npp), invalidationsBefore);
        EXPECT_EQ(browser.invalidationsOfDeadInstances(), 0u);
    }
}

// The paint path as QtWebKit drives it: SetWindow with no window, then
// GraphicsExpose events on a pixmap of the plug-in's size: the background
// before playing and after stopping, the newest picture letterboxed while
// playing.
TEST_F(MediaPlayerTest, PaintsTheNewestPictureLetterboxed) {
    const unsigned side = 200;
    PaintTarget target(side, side);
    ASSERT_TRUE(target.ready()) << target.error();
    PlayerObject player(browser, library);
    ASSERT_NO_FATAL_FAILURE(target.attach(player, library));
    auto paint = [&] { return target.paint(player, library); };

    const auto before = paint();
    EXPECT_TRUE(std::all_of(before.begin(), before.end(), [&](unsigned long p) { return p == BACKGROUND; }))
        << "nothing played yet: the background alone";

    player.call("play", {PageValue::of(server.url(FILM_PATH))});
    // play itself asks for the background; the first picture asks again.
    const size_t backgroundOnly = browser.invalidations(&player.npp);
    ASSERT_TRUE(player.pumpUntil([&] { return browser.invalidations(&player.npp) > backgroundOnly; }));
    const auto after = paint();
    // 160x90 into 200x200: 200x112 in the middle, bars of 44 rows above and
    // below.
    std::set<unsigned long> pictureColours;
    for (unsigned y = 0; y < side; ++y) {
        for (unsigned x = 0; x < side; ++x) {
            const unsigned long pixel = after[y * side + x];
            if (y < 44 || y >= 156)
                ASSERT_EQ(pixel, BACKGROUND) << x << "," << y;
            else
                pictureColours.insert(pixel);
        }
    }
    EXPECT_GT(pictureColours.size(), 8u) << "the test pattern's colours";

    const size_t invalidations = browser.invalidations(&player.npp);
    player.call("stop");
    ASSERT_TRUE(player.waitFor("MediaPlayerStopped"));
    EXPECT_GT(browser.invalidations(&player.npp), invalidations) << "stopping asks for a paint";
    const auto stopped = paint();
    EXPECT_TRUE(std::all_of(stopped.begin(), stopped.end(), [&](unsigned long p) { return p == BACKGROUND; }))
        << "stopped: the background alone";
}

// After the end of a film, play and a seek play it again without a new
// object: play from the start, a seek from the position sought.
TEST_F(MediaPlayerTest, PlaysAgainAfterTheEnd) {
    PlayerObject player(browser, library);
    ASSERT_NO_FATAL_FAILURE(startPlaying(player, FILM_PATH));
    ASSERT_TRUE(player.waitFor("MediaPlayerEndReached"));

    auto timesFrom = [&](size_t first) {
        std::vector<double> times;
        const auto& all = player.calls("MediaPlayerTimeChanged");
        for (size_t i = first; i < all.size(); ++i)
            if (!all[i].empty())
                times.push_back(all[i][0].number);
        return times;
    };

    size_t timesBefore = player.count("MediaPlayerTimeChanged");
    player.call("playlist.togglePause");
    ASSERT_TRUE(player.waitFor("MediaPlayerPlaying", 2));
    ASSERT_TRUE(player.waitFor("MediaPlayerEndReached", 2));
    std::vector<double> times = timesFrom(timesBefore);
    ASSERT_FALSE(times.empty());
    EXPECT_LT(*std::min_element(times.begin(), times.end()), 1000) << "from the start";
    EXPECT_GE(*std::max_element(times.begin(), times.end()), 2000) << "to the end";

    timesBefore = player.count("MediaPlayerTimeChanged");
    EXPECT_TRUE(player.set("input.position", PageValue::of(0.6)));
    ASSERT_TRUE(player.waitFor("MediaPlayerPlaying", 3));
    ASSERT_TRUE(player.waitFor("MediaPlayerEndReached", 3));
    times = timesFrom(timesBefore);
    ASSERT_FALSE(times.empty());
    EXPECT_GE(times.back(), 2000);
    EXPECT_LT(std::count_if(times.begin(), times.end(), [](double t) { return t < 1000; }), 2)
        << "from the position sought, not from the start";
    EXPECT_EQ(player.count("MediaPlayerEncounteredError"), 0u);
}

// The numbered film's pictures as ffmpeg decodes them, and what a painted
// picture shows of them.
class NumberedPictures {
public:
    using Pixels = PaintTarget::Pixels;

    explicit NumberedPictures(const std::string& rawFile) : raw(TestMedia::readFile(rawFile)) {}

    size_t count() const { return raw.size() / FRAME_BYTES; }

    // The frame number the band shows; -1 when a block is neither clearly
    // white nor clearly dark (a damaged picture).
    static int frameNumber(const Pixels& pixels) {
        int number = 0;
        for (unsigned bit = 0; bit < TestMedia::NUMBERED_WIDTH / TestMedia::NUMBERED_BLOCK_WIDTH; ++bit) {
            const unsigned x = bit * TestMedia::NUMBERED_BLOCK_WIDTH + TestMedia::NUMBERED_BLOCK_WIDTH / 2;
            const unsigned long pixel = pixels[TestMedia::NUMBERED_BAND_HEIGHT / 2 * TestMedia::NUMBERED_WIDTH + x];
            const unsigned level = ((pixel >> 16 & 0xff) + (pixel >> 8 & 0xff) + (pixel & 0xff)) / 3;
            if (level > 170)
                number |= 1 << bit;
            else if (level >= 85)
                return -1;
        }
        return number;
    }

    // Peak signal to noise ratio of the picture against frame's, in dB.
    double psnr(const Pixels& pixels, size_t frame) const {
        const unsigned char* source = reinterpret_cast<const unsigned char*>(raw.data()) + frame * FRAME_BYTES;
        double squares = 0;
        for (size_t i = 0; i < pixels.size(); ++i)
            for (int channel = 0; channel < 3; ++channel) {
                const double difference =
                    static_cast<double>(pixels[i] >> (16 - 8 * channel) & 0xff) - source[3 * i + channel];
                squares += difference * difference;
            }
        const double meanSquare = squares / (3.0 * pixels.size());
        return meanSquare == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / meanSquare);
    }

private:
    static constexpr size_t FRAME_BYTES = 3u * TestMedia::NUMBERED_WIDTH * TestMedia::NUMBERED_HEIGHT;
    std::string raw;
};

// A source slower than the film (0.65 of its rate): the player waits for
// data instead of running dry, so every picture it shows is clean. libvlc
// with a starved input resets its decoders at the late data and shows grey
// smeared pictures until the next keyframe. Each painted picture is matched
// to ffmpeg's picture of the frame number it carries; below 30 dB (or no
// readable number) it is grey. How many pictures the test gets to paint
// depends on the machine's speed (bench/player_slow_source_bench.py counts
// them); what it asserts does not: none of them grey, the picture left
// once the film has ended the newest shown, and a wait for data on the way
// wherever the playing came close to the data that had arrived. A machine
// too busy to play the film as fast as the source sends it never does: it
// needs no wait, and shows no grey picture either, as libvlc then only
// leaves late pictures unshown, its last ones too.
TEST_F(MediaPlayerTest, ASlowSourceShowsOnlyCleanPictures) {
    std::string error;
    ASSERT_TRUE(media.makeNumbered(folder.path(), error)) << error;
    const NumberedPictures source(media.numberedPictures);
    ASSERT_EQ(source.count(), TestMedia::NUMBERED_FRAMES);
    const std::string film = TestMedia::readFile(media.numberedFilm);
    server.addFile(NUMBERED_PATH, film);
    const double filmSeconds = TestMedia::NUMBERED_FRAMES / 25.0;
    server.throttle(NUMBERED_PATH, 0.65 * static_cast<double>(film.size()) / filmSeconds);

    PaintTarget target(TestMedia::NUMBERED_WIDTH, TestMedia::NUMBERED_HEIGHT);
    ASSERT_TRUE(target.ready()) << target.error();
    PlayerObject player(browser, library);
    ASSERT_NO_FATAL_FAILURE(target.attach(player, library, {{"network-caching", "1000"}}));

    std::vector<std::string> grey;
    size_t clean = 0;
    int newest = -1;
    // The frame number of the picture the player paints now, -1 for none
    // (the background alone) or a grey one.
    auto paintAndMatch = [&] {
        const auto pixels = target.paint(player, library);
        if (std::all_of(pixels.begin(), pixels.end(), [&](unsigned long p) { return p == BACKGROUND; }))
            return -1;
        const int frame = NumberedPictures::frameNumber(pixels);
        const double quality =
            frame >= 0 && static_cast<size_t>(frame) < source.count() ? source.psnr(pixels, frame) : 0;
        if (quality < 30) {
            grey.push_back("frame " + std::to_string(frame) + " at " + std::to_string(static_cast<int>(quality)) +
                           " dB");
            return -1;
        }
        ++clean;
        newest = std::max(newest, frame);
        return frame;
    };

    // Whether the player had to wait: the film's time played came within a
    // second of the film the source can have sent by then (0.65 of the time
    // since play, an upper bound), while the rest would not arrive in time,
    // before any wait began. A machine too slow to play the film as fast as
    // the source sends it never gets there, and needs no wait.
    bool neededWait = false;
    double leastAhead = filmSeconds;
    size_t timesSeen = 0;
    const auto started = FakeBrowser::Clock::now();
    auto checkAhead = [&] {
        const auto& times = player.calls("MediaPlayerTimeChanged");
        if (times.size() == timesSeen)
            return;
        timesSeen = times.size();
        if (player.count("MediaPlayerBuffering") > 0 || times.back().empty())
            return;
        const double played = times.back()[0].number / 1000;
        const double elapsed = std::chrono::duration<double>(FakeBrowser::Clock::now() - started).count();
        const double arrived = std::min(filmSeconds, 0.65 * elapsed);
        if (arrived >= filmSeconds)
            return;
        leastAhead = std::min(leastAhead, arrived - played);
        const double restArrives = (filmSeconds - arrived) / 0.65;
        if (arrived - played < 1 && restArrives > filmSeconds - played + 1)
            neededWait = true;
    };

    player.call("play", {PageValue::of(server.url(NUMBERED_PATH))});
    size_t invalidations = 0;
    const bool ended = browser.pumpUntil(
        [&] {
            if (browser.invalidations(&player.npp) != invalidations) {
                invalidations = browser.invalidations(&player.npp);
                paintAndMatch();
            }
            checkAhead();
            return player.count("MediaPlayerEndReached") > 0 || player.count("MediaPlayerEncounteredError") > 0;
        },
        FakeBrowser::Clock::now() + 4 * WAIT_LIMIT);
    ASSERT_TRUE(ended);
    EXPECT_EQ(player.count("MediaPlayerEncounteredError"), 0u);
    // The last picture stays after the end: the newest one shown. libvlc
    // leaves a picture unshown when its time has passed before it could be
    // shown, so on a machine too busy to keep up the film's last pictures
    // may never come: the newest shown is then an older one.
    const int shownBefore = newest;
    const int last = paintAndMatch();
    EXPECT_GE(newest, 25) << "the picture never moved on from the film's first second";
    EXPECT_GE(last, 0) << "no picture left after the end";
    EXPECT_GE(last, shownBefore) << "an older picture than one shown before is left after the end";
    std::printf("%zu clean pictures painted, the newest frame %d of %u\n", clean, newest,
                TestMedia::NUMBERED_FRAMES);
    EXPECT_TRUE(grey.empty()) << grey.size() << " grey of " << grey.size() + clean << ", first " << grey.front();
    if (player.count("MediaPlayerBuffering") < 2) {
        EXPECT_FALSE(neededWait) << "played to within a second of the data that had arrived without waiting";
        std::printf("no wait for data: this machine played the film no faster than the source sent it "
                    "(at least %.1f s of film ahead throughout)\n", leastAhead);
    }
}

} // namespace
} // namespace plugin_test
