// The main window in this process, without the plug-in: the page's native
// objects, magnet hand-over, showing and hiding, the log box, full screen
// and link clicks.

#include "FirstWindowGeometry.h"
#include "LaunchMessage.h"
#include "LinkOpener.h"
#include "Velmo3MainWindow.h"
#include "VelmoBrowser.h"

#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextBlock>
#include <QSignalSpy>
#include <QTest>
#include <QWebElement>
#include <QWebFrame>
#include <QWebView>

#include <gtest/gtest.h>

#include <memory>

#include "DesktopTestSupport.h"
#include "support/ScopedEnv.h"

namespace desktop_test {
namespace {

QVariant js(Velmo3MainWindow& window, const QString& script) {
    return window.webView()->page()->mainFrame()->evaluateJavaScript(script);
}

std::unique_ptr<Velmo3MainWindow> loadedWindow(const QStringList& params = {}) {
    auto window = std::make_unique<Velmo3MainWindow>(params);
    EXPECT_TRUE(waitUntil([&] { return window->pageLoaded(); }));
    return window;
}

// From now on, every list the window hands over is collected on the page.
void listenOnPage(Velmo3MainWindow& window) {
    js(window, QStringLiteral("window.__seen = []; VelmoBrowser.onMagnetListReceived.connect("
                              "function (links) { for (var i = 0; i < links.length; i++) "
                              "window.__seen.push(links[i]); });"));
}

QStringList seenOnPage(Velmo3MainWindow& window) {
    return js(window, QStringLiteral("window.__seen")).toStringList();
}

TEST(Velmo3MainWindow, PageSeesOnlyItsTwoObjectsAndTheFullScreenFunctions) {
    auto window = loadedWindow();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Velmo 3.2.0.5"));
    EXPECT_GE(window->minimumWidth(), 780);
    const char* const truths[] = {
        "typeof VelmoBrowser.onMagnetListReceived.connect === 'function'",
        "typeof __fullScreen.setFullScreen === 'function'",
        "typeof document.body.requestFullScreen === 'function'",
        "typeof document.body.cancelFullScreen === 'function'",
        "document.fullScreen === false",
        // The window itself is not reachable from the page.
        "typeof VelmoBrowser.close === 'undefined'",
        "typeof VelmoBrowser.parametersReceivedSlot === 'undefined'",
    };
    for (const char* truth : truths)
        EXPECT_TRUE(js(*window, QString::fromLatin1(truth)).toBool()) << truth;
}

TEST(Velmo3MainWindow, PageThatDeletesItsObjectsGetsNewOnesWithItsNextDocument) {
    auto window = loadedWindow();
    js(*window, QStringLiteral("VelmoBrowser.deleteLater(); __fullScreen.deleteLater();"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    window->parametersReceivedSlot({QStringLiteral("magnet:?xt=urn:tree:tiger:AAAA")});
    js(*window, QStringLiteral("document.body.requestFullScreen()"));
    EXPECT_FALSE(window->isFullScreen());

    window->webView()->page()->mainFrame()->setHtml(QStringLiteral("<p>again</p>"),
                                                    QUrl(QStringLiteral("qrc:/src/again.html")));
    ASSERT_TRUE(waitUntil([&] {
        return js(*window, QStringLiteral("typeof VelmoBrowser === 'object' && "
                                          "typeof __fullScreen === 'object'")).toBool();
    }));
    QSignalSpy handed(&window->pageObject(), &VelmoBrowser::onMagnetListReceived);
    window->parametersReceivedSlot({QStringLiteral("magnet:?xt=urn:tree:tiger:BBBB")});
    EXPECT_EQ(handed.size(), 1);
}

TEST(Velmo3MainWindow, ParametersWaitForThePageThenGoOverAtOnce) {
    const QString a = QStringLiteral("magnet:?xt=urn:tree:tiger:AAAA&dn=a&xl=1");
    const QString b = QStringLiteral("magnet:?xt=urn:tree:tiger:BBBB&dn=b&xl=2");
    const QString c = QStringLiteral("magnet:?xt=urn:tree:tiger:CCCC&dn=c&xl=3");
    Velmo3MainWindow window({a, QStringLiteral("--show"), b, QStringLiteral("--show")});
    QSignalSpy handed(&window, &Velmo3MainWindow::onMagnetListReceived);
    ASSERT_TRUE(waitUntil([&] { return window.pageLoaded(); }));
    ASSERT_EQ(handed.size(), 1);
    // The first "--show" is taken out; a second one goes to the page.
    EXPECT_EQ(handed[0][0].toStringList(), (QStringList{a, b, QStringLiteral("--show")}));

    listenOnPage(window);
    window.parametersReceivedSlot({c});
    // A later start's arguments arrive as one message and go over whole,
    // each link apart; an opened URL is one link.
    window.messageReceivedSlot(LaunchMessage::fromArguments({QStringLiteral("--show"), a, b}));
    window.messageReceivedSlot(c);
    ASSERT_EQ(handed.size(), 4);
    EXPECT_EQ(handed[1][0].toStringList(), QStringList{c});
    EXPECT_EQ(handed[2][0].toStringList(), (QStringList{a, b}));
    EXPECT_EQ(handed[3][0].toStringList(), QStringList{c});
    EXPECT_EQ(seenOnPage(window), (QStringList{c, a, b, c}));
}

// The page's frames (its banners) load on their own after the page: none of
// those loads hands the links over again.
TEST(Velmo3MainWindow, FrameLoadsHandNothingOver) {
    RecordingHttpServer server;
    server.route("/frame", RecordingHttpServer::Answer{});
    Velmo3MainWindow window({QStringLiteral("magnet:?xt=urn:tree:tiger:AAAA&dn=a&xl=1")});
    QSignalSpy handed(&window, &Velmo3MainWindow::onMagnetListReceived);
    ASSERT_TRUE(waitUntil([&] { return window.pageLoaded(); }));
    ASSERT_EQ(handed.size(), 1);
    js(window, QStringLiteral("window.__frameLoads = 0; var frame = document.createElement('iframe'); "
                              "frame.onload = function () { window.__frameLoads++; }; "
                              "document.body.appendChild(frame); frame.src = '%1';")
                   .arg(server.url("/frame")));
    ASSERT_TRUE(waitUntil([&] { return js(window, QStringLiteral("window.__frameLoads")).toInt() >= 1 &&
                                       server.requests.contains(QStringLiteral("GET /frame")); }));
    EXPECT_EQ(handed.size(), 1);
}

// A later start without links is the user asking for the program: the
// closed (hidden) window comes back. One with links only hands them over.
TEST(Velmo3MainWindow, ClosingHidesAndALaterStartWithoutLinksShowsAgain) {
    const QString link = QStringLiteral("magnet:?xt=urn:tree:tiger:AAAA&dn=a&xl=1");
    const struct {
        QStringList arguments;
        bool shows;
    } starts[] = {
        {{}, true},
        {{QString()}, true},
        {{QStringLiteral("--show")}, true},
        {{QStringLiteral("--SHOW")}, true},
        {{QStringLiteral("--show"), link}, true},
        {{link}, false},
        {{link, link}, false},
    };
    auto window = loadedWindow();
    ASSERT_TRUE(window->isVisible());
    for (const auto& start : starts) {
        window->close();
        ASSERT_TRUE(window->isHidden());
        window->messageReceivedSlot(LaunchMessage::fromArguments(start.arguments));
        EXPECT_EQ(window->isVisible(), start.shows) << start.arguments.join(' ').toStdString();
    }
    // A link the system opens brings no window with it either.
    window->close();
    window->messageReceivedSlot(link);
    EXPECT_TRUE(window->isHidden());
}

TEST(Velmo3MainWindow, FirstAppearsAtFourFifthsOfTheScreenWithinItsLimits) {
    const QSize minimum(780, 520);
    const struct {
        QRect available;
        QRect window;
    } screens[] = {
        {QRect(0, 0, 1280, 800), QRect(128, 80, 1024, 640)},
        {QRect(0, 0, 1366, 740), QRect(137, 74, 1092, 592)},
        {QRect(0, 0, 2560, 1440), QRect(640, 290, 1280, 860)},
        {QRect(0, 0, 900, 600), QRect(60, 40, 780, 520)},
        {QRect(1920, 30, 1280, 770), QRect(2048, 107, 1024, 616)},
        {QRect(0, 0, 640, 480), QRect(0, 0, 780, 520)},
    };
    for (const auto& screen : screens)
        EXPECT_EQ(FirstWindowGeometry::forScreen(minimum, screen.available), screen.window)
            << screen.available.width() << "x" << screen.available.height();

    // This test's Xvfb screen is 1280x800.
    auto window = loadedWindow();
    EXPECT_EQ(window->size(), QSize(1024, 640));
}

TEST(Velmo3MainWindow, VideoLinkPendingAtLoadBringsAHiddenWindowBack) {
    Velmo3MainWindow window({QStringLiteral("magnet:?xt=urn:tree:tiger:AAAA&Video=1")});
    window.hide();
    ASSERT_TRUE(waitUntil([&] { return window.pageLoaded(); }));
    EXPECT_TRUE(window.isVisible());
}

TEST(Velmo3MainWindow, F12TogglesTheLogBoxOfPlainConsoleLines) {
    auto window = loadedWindow();
    QPlainTextEdit* log = window->logBox();
    EXPECT_FALSE(log->isVisible());
    // Real key presses through the X server, as a user's keyboard sends them.
    const auto press = [](const char* keys) {
        commandOutput(std::string("xdotool search --name '^Velmo 3.2.0.5$' windowfocus --sync "
                                  "key --clearmodifiers ") + keys + " 2>&1");
    };
    press("F12");
    EXPECT_TRUE(waitUntil([&] { return log->isVisible(); }));
    press("ctrl+alt+c");
    EXPECT_TRUE(waitUntil([&] { return !log->isVisible(); }));

    js(*window, QStringLiteral("console.log('<b>bold</b> %1 & 100%')"));
    const QString last = log->document()->lastBlock().text();
    const QRegularExpression form(QStringLiteral(
        "^\\d\\d:\\d\\d:\\d\\d \"<b>bold</b> %1 & 100%\" at line \\d+ : .*$"));
    EXPECT_TRUE(form.match(last).hasMatch()) << last.toStdString();
}

TEST(Velmo3MainWindow, PageSwitchesTheWholeWindowToFullScreenAndBack) {
    auto window = loadedWindow();
    const QRect before = window->geometry();
    EXPECT_TRUE(js(*window, QStringLiteral("document.body.requestFullScreen()")).toBool());
    EXPECT_TRUE(waitUntil([&] { return window->isFullScreen(); }));
    EXPECT_TRUE(js(*window, QStringLiteral("document.fullScreen")).toBool());
    js(*window, QStringLiteral("document.body.cancelFullScreen()"));
    EXPECT_TRUE(waitUntil([&] { return !window->isFullScreen() && window->geometry() == before; }));
    EXPECT_FALSE(js(*window, QStringLiteral("document.fullScreen")).toBool());
}

TEST(Velmo3MainWindow, ClickedLinkIsProbedAndItsLastUrlGoesToTheSystemOpener) {
    TempDir dir;
    const std::string record = dir.path() + "opened.txt";
    writeFile(dir.path() + "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + "'\n",
              true);
    ScopedEnv path("PATH", dir.path() + "bin:" + std::getenv("PATH"));
    RecordingHttpServer server;
    server.route("/banner", RecordingHttpServer::Answer{302, "/landing", {}, false});
    server.route("/landing", RecordingHttpServer::Answer{});

    auto window = loadedWindow();
    js(*window, QStringLiteral("var a = document.createElement('a'); a.href = '%1'; "
                               "a.appendChild(document.createTextNode('banner')); "
                               "document.body.appendChild(a); a.click();")
                    .arg(server.url("/banner")));
    ASSERT_TRUE(waitUntil([&] { return readFile(record).find('\n') != std::string::npos; }));
    EXPECT_EQ(readFile(record), server.url("/landing").toStdString() + "\n");
    EXPECT_EQ(server.requests, (QStringList{"HEAD /banner", "GET /landing"}));
    // The view itself stayed on its page.
    EXPECT_EQ(window->webView()->url(), QUrl(QString::fromLatin1(Velmo3MainWindow::PageUrl)));
}

} // namespace
} // namespace desktop_test
