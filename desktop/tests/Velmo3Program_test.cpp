// velmo3 as the user runs it, in child processes under this test's Xvfb:
// one instance per user, magnet links from later starts, the quit paths with
// what they must save, and, with the plug-in built, the engine's status on
// the page and local storage across a restart.

#include <QDir>
#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include "DesktopTestSupport.h"

namespace desktop_test {
namespace {

// All "A" would be the zero hash, which the engine refuses.
const char* const MagnetA = "magnet:?xt=urn:tree:tiger:CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC&dn=a.avi&xl=1";
const char* const MagnetB = "magnet:?xt=urn:tree:tiger:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB&dn=b.avi&xl=2";
// Names with a blank, escaped and raw: each argument arrives whole.
const char* const MagnetD =
    "magnet:?xt=urn:tree:tiger:DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD&dn=d%20d.avi&xl=3";
const char* const MagnetE =
    "magnet:?xt=urn:tree:tiger:EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE&dn=e e.avi&xl=4";
const char* const WindowTitle = "Velmo 3.2.0.5";

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status; }

// Screenshots are kept in the build tree for people to look at.
std::string screenshot(const std::string& name) {
    const std::string folder = SCREENSHOT_DIR;
    QDir().mkpath(QString::fromStdString(folder));
    const std::string file = folder + "/" + name;
    commandOutput("import -window root '" + file + "' 2>&1");
    return file;
}

bool windowTitled(const std::string& title) {
    return commandOutput("xwininfo -root -tree").find("\"" + title + "\"") != std::string::npos;
}

// Whether the window is on the screen (mapped), as the X server sees it.
bool windowShown(const std::string& title) {
    return commandOutput("xwininfo -name '" + title + "' 2>&1").find("Map State: IsViewable") !=
           std::string::npos;
}

// A cookie file as an earlier run left it: one cookie that lives on and one
// that has expired since.
void seedCookies(const ProgramHome& home) {
    writeFile(home.home() + "/.velmo3/cookies.ini",
              "[cookies]\n"
              "0=\"@ByteArray(kept=1; expires=Fri, 01-Jan-2100 00:00:00 GMT; domain=127.0.0.1; path=/)\"\n"
              "1=\"@ByteArray(gone=1; expires=Thu, 01-Jan-2015 00:00:00 GMT; domain=127.0.0.1; path=/)\"\n");
}

void expectCookiesRewritten(const ProgramHome& home) {
    const std::string cookies = readFile(home.home() + "/.velmo3/cookies.ini");
    EXPECT_NE(cookies.find("kept=1"), std::string::npos) << cookies;
    EXPECT_EQ(cookies.find("gone=1"), std::string::npos) << cookies;
}

// The page's console line once the plug-in has answered (the first-start
// step, when due, has run by then): "Talv Plugin > ver:... address:<url>".
const char* const PageConnected = "Talv Plugin > ver:";

// The engine's port from that line.
int enginePort(const std::string& output) {
    const QRegularExpression at(QStringLiteral("address:http://127\\.0\\.0\\.1:(\\d+)/"));
    const auto match = at.match(QString::fromStdString(output));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// The engine's files in the user's configuration folder.
std::string engineFile(const ProgramHome& home, const std::string& name) {
    return home.home() + "/.config/talvorn/" + name;
}

// Whether the engine's queue file lists a TTH (the page added the link).
bool queued(const ProgramHome& home, const char* magnet) {
    const std::string tth = std::string(magnet).substr(std::string("magnet:?xt=urn:tree:tiger:").size(), 39);
    return waitUntil([&] {
        const std::string queue = engineFile(home, "Incomplete/downloads.xml");
        return fileExists(queue) && readFile(queue).find(tth) != std::string::npos;
    });
}

bool acceptsConnections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

TEST(Velmo3Program, LaterStartHandsAllItsLinksOverAndExitsWithMinusOne) {
    ProgramHome home;
    writeFile(home.configHome() + "/mimeapps.list",
              "[Default Applications]\ntext/html=firefox.desktop\n");
    auto first = startProgram(home, {MagnetA, MagnetB});
    std::string output;
    ASSERT_TRUE(readUntil(*first, "Web page loaded", output)) << output;
    EXPECT_TRUE(windowTitled("Velmo 3.2.0.5"));

    // Registered as the magnet handler, the user's other handlers kept.
    const std::string entry = readFile(home.dataHome() + "/applications/velmo3.desktop");
    EXPECT_NE(entry.find(std::string("Exec=") + VELMO3_BINARY + " %u\n"), std::string::npos) << entry;
    const std::string list = readFile(home.configHome() + "/mimeapps.list");
    EXPECT_NE(list.find("text/html=firefox.desktop\n"), std::string::npos) << list;
    EXPECT_NE(list.find("x-scheme-handler/magnet=velmo3.desktop\n"), std::string::npos) << list;

    auto later = startProgram(home, {MagnetD, MagnetE});
    const std::string laterOutput = later->restOfOutput(ChildProcess::Clock::now() + WaitLimit);
    EXPECT_EQ(exitCode(later->waitForExit(ChildProcess::Clock::now() + WaitLimit)), 255);
    EXPECT_NE(laterOutput.find("Already runned"), std::string::npos) << laterOutput;
    EXPECT_EQ(laterOutput.find("Web page loaded"), std::string::npos) << laterOutput;

    // Every link of both starts reaches the page, which queues them as
    // downloads in the engine.
    if (pluginBuilt()) {
        ASSERT_TRUE(readUntil(*first, PageConnected, output)) << output;
        for (const char* magnet : {MagnetA, MagnetB, MagnetD, MagnetE})
            EXPECT_TRUE(queued(home, magnet)) << magnet << "\n" << output;
        EXPECT_EQ(output.find("Uncaught"), std::string::npos) << output;
    }
    screenshot(pluginBuilt() ? "velmo3-magnets.png" : "velmo3-magnets-no-plugin.png");
    first->signal(SIGTERM);
    EXPECT_EQ(exitCode(first->waitForExit(ChildProcess::Clock::now() + WaitLimit)), 0);
}

// Closing only hides the window; starting the program again without links,
// as from the desktop's launcher, brings it back.
TEST(Velmo3Program, LaterStartWithoutLinksShowsTheClosedWindow) {
    ProgramHome home;
    auto first = startProgram(home, {});
    std::string output;
    ASSERT_TRUE(readUntil(*first, "Web page loaded", output)) << output;
    ASSERT_TRUE(waitUntil([] { return windowShown(WindowTitle); }));
    ASSERT_EQ(commandOutput(std::string(CLOSE_WINDOW) + " '" + WindowTitle + "' 2>&1"), "");
    ASSERT_TRUE(waitUntil([] { return !windowShown(WindowTitle); }));

    auto later = startProgram(home, {});
    EXPECT_EQ(exitCode(later->waitForExit(ChildProcess::Clock::now() + WaitLimit)), 255);
    EXPECT_TRUE(waitUntil([] { return windowShown(WindowTitle); }));
    screenshot("velmo3-shown-again.png");
    first->signal(SIGTERM);
    EXPECT_EQ(exitCode(first->waitForExit(ChildProcess::Clock::now() + WaitLimit)), 0);
}

struct QuitPath {
    const char* name;
    void (*quit)(ChildProcess& program);
};

void PrintTo(const QuitPath& path, std::ostream* out) { *out << path.name; }

void quitBySignal(ChildProcess& program) { program.signal(SIGTERM); }
void quitByInterrupt(ChildProcess& program) { program.signal(SIGINT); }
void quitByKeys(ChildProcess&) {
    commandOutput("xdotool search --sync --name '^Velmo 3.2.0.5$' windowfocus --sync "
                  "key --clearmodifiers ctrl+q 2>&1");
}

class Velmo3Quit : public ::testing::TestWithParam<QuitPath> {};

TEST_P(Velmo3Quit, EndsNormallySavingCookiesAndStoppingTheEngine) {
    ProgramHome home;
    seedCookies(home);
    auto program = startProgram(home, {});
    std::string output;
    const char* ready = pluginBuilt() ? PageConnected : "Web page loaded";
    ASSERT_TRUE(readUntil(*program, ready, output)) << output;
    const int port = enginePort(output);

    GetParam().quit(*program);
    EXPECT_EQ(exitCode(program->waitForExit(ChildProcess::Clock::now() + WaitLimit)), 0);
    expectCookiesRewritten(home);
    if (pluginBuilt()) {
        ASSERT_NE(port, 0) << output;
        EXPECT_FALSE(acceptsConnections(port));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Velmo3Quit,
                         ::testing::Values(QuitPath{"sigterm", quitBySignal},
                                           QuitPath{"sigint", quitByInterrupt},
                                           QuitPath{"ctrl_q", quitByKeys}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Velmo3Program, ShowsTheEngineStatusAndKeepsLocalStorageAcrossARestart) {
    if (!pluginBuilt())
        GTEST_SKIP() << "VelmoPlugin is not built: no engine to show";
    ProgramHome home;
    const std::string conf = engineFile(home, "conf.xml");
    const std::string firstFolder = "<DownloadDirectory type=\"string\">" + home.home() + "/Downloads/<";
    std::string output;
    {
        auto program = startProgram(home, {});
        // The first start sets the engine's folder to the plug-in's default.
        ASSERT_TRUE(readUntil(*program, PageConnected, output)) << output;
        ASSERT_TRUE(waitUntil([&] { return readFile(conf).find(firstFolder) != std::string::npos; }))
            << readFile(conf);
        EXPECT_TRUE(windowTitled("Velmo 3.2.0.5"));
        screenshot("velmo3-engine-status.png");
        program->signal(SIGTERM);
        ASSERT_EQ(exitCode(program->waitForExit(ChildProcess::Clock::now() + WaitLimit)), 0);
    }
    // The user picks another folder; the next start finds first_start in the
    // page's local storage and leaves the engine's folder alone.
    std::string text = readFile(conf);
    const std::string defaultFolder = home.home() + "/Downloads/";
    const std::string otherFolder = home.home() + "/Other/";
    text.replace(text.find(defaultFolder), defaultFolder.size(), otherFolder);
    writeFile(conf, text);
    auto program = startProgram(home, {});
    std::string again;
    ASSERT_TRUE(readUntil(*program, PageConnected, again)) << again;
    program->signal(SIGTERM);
    EXPECT_EQ(exitCode(program->waitForExit(ChildProcess::Clock::now() + WaitLimit)), 0);
    EXPECT_NE(readFile(conf).find(otherFolder), std::string::npos) << readFile(conf);
}

} // namespace
} // namespace desktop_test
