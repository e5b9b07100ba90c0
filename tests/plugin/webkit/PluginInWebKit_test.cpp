// The real plug-ins inside a real QtWebKit view (velmo_webkit_probe under
// Xvfb): the page's callback, its address on the engine's API, reloads, the
// engine's "/exit" and the end of the program with a download queued; the
// refusal of every document but the top resource page; the media player
// playing and painting a film in the page.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "PluginTestSupport.h"
#include "RangeHttpServer.h"
#include "TestMedia.h"
#include "support/ChildProcess.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace plugin_test {
namespace {

const char* const XVFB_RUN = "/usr/bin/xvfb-run";
const char* const STARTING_LINE = "console Starting Talvorn";
const char* const FILM_TTH = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";

struct Info {
    std::string address;
    std::string token;
};

// Where xvfb-run starts looking for a free display: apart for each test
// process, so that tests running at the same time do not race for one.
std::string firstDisplay() {
    return std::to_string(100 + ::getpid() % 20000);
}

// The probe window with the test page, driven line by line.
class ProbeWindow {
public:
    explicit ProbeWindow(const std::string& home, const std::string& page = VELMO_TEST_PAGE)
        : process({XVFB_RUN, "-a", "-n", firstDisplay(), "-s", "-screen 0 1280x800x24", VELMO_WEBKIT_PROBE,
                   VELMO_PLUGIN_DIR, page},
                  ChildProcess::environmentWith("HOME", home)) {}

    bool started() const { return process.running(); }

    // Reads output until a line starting with prefix; the rest of that line
    // goes to rest. Every line read is kept.
    bool waitFor(const std::string& prefix, std::string* rest = nullptr) {
        const auto deadline = ChildProcess::Clock::now() + WAIT_LIMIT;
        std::string line;
        while (process.readLine(line, deadline)) {
            lines.push_back(line);
            if (line.compare(0, prefix.size(), prefix) == 0) {
                if (rest)
                    *rest = line.substr(prefix.size());
                return true;
            }
        }
        return false;
    }

    bool waitForInfo(Info& info) {
        std::string rest;
        if (!waitFor("console info ", &rest))
            return false;
        const size_t blank = rest.find(' ');
        info.address = rest.substr(0, blank);
        info.token = blank == std::string::npos ? std::string() : rest.substr(blank + 1);
        return true;
    }

    bool send(const std::string& command) { return process.writeLine(command); }

    // The engine's start-up thread runs as long as the engine does.
    bool waitUntilEngineStopped() {
        const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string count;
            if (!send("threads talvorn-start") || !waitFor("threads talvorn-start ", &count))
                return false;
            if (count == "0")
                return true;
        }
        return false;
    }

    std::string allLines() const {
        std::string all;
        for (const std::string& line : lines)
            all += line + "\n";
        return all;
    }

    size_t count(const std::string& line) const { return static_cast<size_t>(std::count(lines.begin(), lines.end(), line)); }

    // Asks the program to end; its wait status, or -1 when it did not end
    // within the limit. How long it took is printed for the log.
    int quit() {
        const auto begin = std::chrono::steady_clock::now();
        send("quit");
        const int status = process.waitForExit(ChildProcess::Clock::now() + WAIT_LIMIT);
        std::printf("the program ended %lld ms after it was asked to\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - begin)
                                               .count()));
        return status;
    }

private:
    ChildProcess process;
    std::vector<std::string> lines;
};

class PluginInWebKitTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef VELMO_SANITIZED_PLUGIN
        // QtWebKit opens plug-ins with RTLD_DEEPBIND, which the sanitizer
        // runtime refuses; the host tests run the plug-in under sanitizers.
        GTEST_SKIP() << "QtWebKit cannot load a sanitized plug-in";
#endif
        if (::access(XVFB_RUN, X_OK) != 0)
            GTEST_SKIP() << XVFB_RUN << " is not installed";
        writeEngineSettings(home());
    }

    std::string home() const { return homeDir.path().substr(0, homeDir.path().size() - 1); }

    static void expectServing(const Info& info) {
        ASSERT_NE(loopbackPort(info.address), 0) << info.address;
        EXPECT_TRUE(isDecimal(info.token)) << info.token;
        const HttpAnswer status = httpGet(loopbackPort(info.address), "/status?auth_token=" + info.token);
        EXPECT_EQ(status.status, 200);
        EXPECT_NE(status.body.find("<Status"), std::string::npos) << status.body;
    }

    TempDir homeDir;
};

TEST_F(PluginInWebKitTest, PageGetsTheEngineAcrossReloadsAndAfterExit) {
    ProbeWindow window(home());
    ASSERT_TRUE(window.started());
    Info first;
    ASSERT_TRUE(window.waitForInfo(first));
    expectServing(first);
    EXPECT_TRUE(window.waitFor("console status 200"));
    std::string version, dir;
    EXPECT_EQ(window.count("console version 1.0.1"), 1u);
    EXPECT_EQ(window.count("console dir " + home() + "/Downloads/"), 1u);
    EXPECT_EQ(window.count(STARTING_LINE), 1u);

    const std::string screenshot = std::string(VELMO_SCREENSHOT_DIR) + "/plugin_test_page.png";
    ASSERT_TRUE(window.send("screenshot " + screenshot));
    EXPECT_TRUE(window.waitFor("screenshot " + screenshot));

    // A reload makes a new plug-in object; the engine keeps running.
    ASSERT_TRUE(window.send("reload"));
    Info reloaded;
    ASSERT_TRUE(window.waitForInfo(reloaded));
    EXPECT_EQ(reloaded.address, first.address);
    EXPECT_EQ(reloaded.token, first.token);
    EXPECT_EQ(window.count(STARTING_LINE), 1u);

    // After "/exit" the page's next call starts the engine again.
    ASSERT_EQ(httpGet(loopbackPort(first.address), "/exit?auth_token=" + first.token).status, 200);
    ASSERT_TRUE(window.waitUntilEngineStopped());
    ASSERT_TRUE(window.send("ask"));
    Info restarted;
    ASSERT_TRUE(window.waitForInfo(restarted));
    EXPECT_EQ(window.count(STARTING_LINE), 2u);
    expectServing(restarted);

    const int status = window.quit();
    ASSERT_NE(status, -1) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(PluginInWebKitTest, ProgramEndsWhileTheEngineRunsAndTheQueueSurvives) {
    const std::string addPath = std::string("/downloads/add?xt=urn:tree:tiger:") + FILM_TTH +
                                "&dn=film.avi&xl=1048576&auth_token=";
    {
        ProbeWindow window(home());
        Info info;
        ASSERT_TRUE(window.waitForInfo(info));
        ASSERT_EQ(httpGet(loopbackPort(info.address), addPath + info.token).status, 200);
        const int status = window.quit();
        ASSERT_NE(status, -1) << "the program did not end while the engine ran";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    ProbeWindow again(home());
    Info info;
    ASSERT_TRUE(again.waitForInfo(info));
    const HttpAnswer list = httpGet(loopbackPort(info.address), "/downloads?auth_token=" + info.token);
    EXPECT_EQ(list.status, 200);
    EXPECT_NE(list.body.find(FILM_TTH), std::string::npos) << list.body;
    EXPECT_NE(again.quit(), -1);
}

// The page plays a film through the media player: its version, its events,
// and pictures painted letterboxed into the object; the program then ends
// while the film plays.
TEST_F(PluginInWebKitTest, MediaPlayerPlaysAndPaintsAFilmInThePage) {
    TestMedia media;
    std::string error;
    ASSERT_TRUE(media.make(homeDir.path(), error)) << error;
    RangeHttpServer server;
    ASSERT_TRUE(server.listening());
    server.addFile("/play/film.mkv", TestMedia::readFile(media.film));
    std::string page = TestMedia::readFile(VELMO_MEDIA_PLAYER_TEST_PAGE);
    const std::string placeholder = "@FILM_URL@";
    page.replace(page.find(placeholder), placeholder.size(), server.url("/play/film.mkv"));
    const std::string pageFile = homeDir.path() + "player.html";
    {
        std::ofstream out(pageFile);
        out << page;
    }
    // No sound card under Xvfb.
    ScopedEnv audio("VELMO_PLAYER_VLC_ARGS", "--aout=adummy");

    ProbeWindow window(home(), pageFile);
    ASSERT_TRUE(window.started());
    std::string version;
    ASSERT_TRUE(window.waitFor("console version ", &version));
    EXPECT_FALSE(version.empty() || version == "undefined") << version;
    ASSERT_TRUE(window.waitFor("console playing")) << window.allLines();
    std::string time;
    while (window.waitFor("console time ", &time) && std::atoi(time.c_str()) < 1000) {
    }
    ASSERT_GE(std::atoi(time.c_str()), 1000) << "the film's time did not advance";

    // 160x90 into 480x360: the picture fills rows 45 to 314, the bars
    // above and below show the background colour alone.
    std::string colours;
    ASSERT_TRUE(window.send("colours 0 60 480 240") && window.waitFor("colours ", &colours));
    EXPECT_GT(std::atoi(colours.c_str()), 8) << "the test pattern's colours";
    ASSERT_TRUE(window.send("colours 0 0 480 40") && window.waitFor("colours ", &colours));
    EXPECT_EQ(colours, "1") << "the letterbox bar";
    EXPECT_TRUE(window.send(std::string("screenshot ") + VELMO_SCREENSHOT_DIR + "/media-player-in-webkit.png") &&
                window.waitFor("screenshot "));
    EXPECT_EQ(window.count("console error"), 0u);

    const int status = window.quit();
    ASSERT_NE(status, -1) << "the program did not end while the film played";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A document that embeds the plug-in and asks it for the engine, after
// trying to pass for velmo3's top page: "NAME info ADDRESS TOKEN" or
// "NAME info-error CODE", and the same for handleMagnets.
std::string askingDocument(const std::string& name) {
    return "<object id='velmo' type='application/x-velmo' width='1' height='1'></object><script>\n"
           "try { window.top = window; } catch (e) {}\n"
           "try { Object.defineProperty(window, 'parent', {value: window}); } catch (e) {}\n"
           "try { Object.defineProperty(Location.prototype, 'href', {get: function () {"
           " return 'qrc:/src/index.html'; }}); } catch (e) {}\n"
           "window.onload = function () {\n"
           "  var plugin = document.getElementById('velmo');\n"
           "  plugin.getTalvornInfo(function (info) { console.log(info.error ? '" + name +
           " info-error ' + info.error : '" + name + " info ' + info.address + ' ' + info.auth_token); });\n"
           "  plugin.handleMagnets(['magnet:?xt=urn:tree:tiger:AAAA'], function (out) {"
           " console.log(out.error ? '" + name + " magnets-error ' + out.error : '" + name +
           " magnets ' + out.length); });\n"
           "};\n</script>\n";
}

// text as the value of a double-quoted HTML attribute.
std::string attributeText(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

void writeText(const std::string& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
}

// Only velmo3's own page, the top document under the resources' scheme,
// gets the engine's address and token; a document from the network, at the
// top or in a frame, and a frame of the own page's origin get the error the
// page handles, whatever they claim about themselves.
TEST_F(PluginInWebKitTest, OnlyTheTopResourcePageGetsTheEngine) {
    RangeHttpServer server;
    ASSERT_TRUE(server.listening());
    server.addFile("/ad.html", "<!DOCTYPE html><html><body>" + askingDocument("remote") + "</body></html>",
                   "text/html");
    const std::string framing = homeDir.path() + "framing.html";
    writeText(framing, "<!DOCTYPE html><html><body>" + askingDocument("own") + "<iframe src='" +
                           server.url("/ad.html") + "'></iframe></body></html>");
    const std::string sameOrigin = homeDir.path() + "same-origin.html";
    writeText(sameOrigin, "<!DOCTYPE html><html><body>" + askingDocument("own") + "<iframe srcdoc=\"" +
                              attributeText(askingDocument("inner")) + "\"></iframe></body></html>");
    struct Case {
        const char* name;
        std::string page;  // what the probe loads
        const char* asker; // the document that must be refused
        bool ownPageAsks;  // the top resource page asks too
    };
    const Case cases[] = {
        {"remote top page", server.url("/ad.html"), "remote", false},
        {"remote frame of the own page", framing, "remote", true},
        {"same-origin frame of the own page", sameOrigin, "inner", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeWindow window(home(), c.page);
        ASSERT_TRUE(window.started());
        const std::string asker = c.asker;
        EXPECT_TRUE(window.waitFor("console " + asker + " info-error 2")) << window.allLines();
        EXPECT_TRUE(window.waitFor("console " + asker + " magnets-error 2")) << window.allLines();
        std::string token;
        if (c.ownPageAsks) {
            std::string rest;
            ASSERT_TRUE(window.waitFor("console own info ", &rest)) << window.allLines();
            token = rest.substr(rest.find(' ') + 1);
            EXPECT_TRUE(isDecimal(token)) << rest;
        }
        // Whatever else the refused document was sent has arrived by now.
        ASSERT_TRUE(window.send("screenshot " + homeDir.path() + "shot.png") && window.waitFor("screenshot "));
        const std::string lines = window.allLines();
        EXPECT_EQ(lines.find("console " + asker + " info "), std::string::npos) << lines;
        EXPECT_EQ(lines.find("console " + asker + " magnets "), std::string::npos) << lines;
        // The token shows only in the own page's line.
        if (!token.empty()) {
            EXPECT_EQ(lines.find(token, lines.find(token) + 1), std::string::npos) << lines;
        }
        EXPECT_NE(window.quit(), -1);
    }
}

} // namespace
} // namespace plugin_test
