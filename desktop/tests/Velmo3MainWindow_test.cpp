// The main window in this process, without the plug-in unless a test says
// so: the page's native objects, magnet hand-over, showing and hiding, the
// log box, full screen, link clicks, and what a frame from the network can
// and cannot do to the window.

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
#include <QWebSecurityOrigin>
#include <QEventLoop>
#include <QTimer>
#include <QDir>
#include <QFileInfo>
#include <QWebView>

#include <gtest/gtest.h>

#include <algorithm>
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
                                                    QUrl(QString::fromLatin1(Velmo3MainWindow::PageUrl)));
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

// A user's click on the first link of the page, through the window system's
// event path (as the view receives a real click).
void clickFirstLink(Velmo3MainWindow& window) {
    const QVariantList r = js(window, QStringLiteral("var r = document.getElementsByTagName('a')[0]"
                                                     ".getBoundingClientRect(); [r.left, r.top, r.width, r.height]"))
                               .toList();
    ASSERT_EQ(r.size(), 4);
    const QRect box(r[0].toInt(), r[1].toInt(), r[2].toInt(), r[3].toInt());
    ASSERT_FALSE(box.isEmpty());
    QTest::mouseClick(window.webView(), Qt::LeftButton, Qt::NoModifier, box.center());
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
                               "document.body.insertBefore(a, document.body.firstChild);")
                    .arg(server.url("/banner")));
    clickFirstLink(*window);
    ASSERT_TRUE(waitUntil([&] { return readFile(record).find('\n') != std::string::npos; }));
    EXPECT_EQ(readFile(record), server.url("/landing").toStdString() + "\n");
    EXPECT_EQ(server.requests, (QStringList{"HEAD /banner", "GET /landing"}));
    // The view itself stayed on its page.
    EXPECT_EQ(window->webView()->url(), QUrl(QString::fromLatin1(Velmo3MainWindow::PageUrl)));
}

// A frame whose document came from the network, as the advertising frames'
// do: it can neither take the view, nor close the window, nor open the
// system browser with scripted clicks; the page's own window.close() still
// quits, and a user's click still opens its link once.
TEST(Velmo3MainWindow, FrameFromTheNetworkCannotTakeTheViewCloseItOrOpenLinks) {
    TempDir dir;
    const std::string record = dir.path() + "opened.txt";
    writeFile(dir.path() + "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record + "'\n", true);
    ScopedEnv path("PATH", dir.path() + "bin:" + std::getenv("PATH"));
    RecordingHttpServer server;
    server.route("/landing", RecordingHttpServer::Answer{});
    server.route("/evil", RecordingHttpServer::Answer{});

    auto window = loadedWindow();
    const QUrl ownPage(QString::fromLatin1(Velmo3MainWindow::PageUrl));
    js(*window, QStringLiteral("var a = document.createElement('a'); a.href = '%1'; "
                               "a.appendChild(document.createTextNode('landing')); "
                               "document.body.insertBefore(a, document.body.firstChild); "
                               "var f = document.createElement('iframe'); f.name = 'hostile'; document.body.appendChild(f);")
                    .arg(server.url("/landing")));
    QWebFrame* main = window->webView()->page()->mainFrame();
    QWebFrame* ad = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWebFrame* frame : main->childFrames())
            if (frame->frameName() == QLatin1String("hostile"))
                ad = frame;
        return ad != nullptr;
    }));
    ad->setHtml(QStringLiteral("<p>ad</p>"), server.url("/ad"));
    ASSERT_TRUE(waitUntil([&] { return ad->securityOrigin().scheme() == QLatin1String("http"); }));
    EXPECT_TRUE(ad->evaluateJavaScript(QStringLiteral("typeof VelmoBrowser === 'undefined' && "
                                                      "typeof __fullScreen === 'undefined'")).toBool());

    // Runs a script in a frame inside an event loop of its own: the loop
    // ends with 0 when the script made the program quit, 7 otherwise.
    const auto exitCodeAfter = [](QWebFrame* frame, const QString& script) {
        QEventLoop loop;
        QTimer::singleShot(0, &loop, [&] {
            frame->evaluateJavaScript(script);
            QTimer::singleShot(0, &loop, [&] { loop.exit(7); });
        });
        return loop.exec();
    };
    EXPECT_EQ(exitCodeAfter(ad, QStringLiteral("top.close()")), 7);
    EXPECT_EQ(exitCodeAfter(ad, QStringLiteral("window.top.close(); window.close();")), 7);

    ad->evaluateJavaScript(QStringLiteral("top.location = '%1';").arg(server.url("/evil")));
    ad->evaluateJavaScript(QStringLiteral(
        "for (var i = 0; i < 34; i++) { var a = document.createElement('a'); a.href = '%1?' + i;"
        " a.target = i %% 2 ? '_top' : '_blank'; document.body.appendChild(a); a.click(); }")
                               .arg(server.url("/landing")));
    js(*window, QStringLiteral("document.getElementsByTagName('a')[0].click();"));

    // A user's click: the one link opened, after the scripted ones.
    clickFirstLink(*window);
    ASSERT_TRUE(waitUntil([&] { return readFile(record).find('\n') != std::string::npos; }));
    EXPECT_EQ(readFile(record), server.url("/landing").toStdString() + "\n");
    EXPECT_EQ(server.requests, (QStringList{"HEAD /landing"}));
    EXPECT_EQ(main->url(), ownPage);
    EXPECT_TRUE(js(*window, QStringLiteral("typeof VelmoBrowser === 'object'")).toBool());

    // Links still reach the page.
    listenOnPage(*window);
    window->parametersReceivedSlot({QStringLiteral("magnet:?xt=urn:tree:tiger:AAAA")});
    EXPECT_EQ(seenOnPage(*window), QStringList{QStringLiteral("magnet:?xt=urn:tree:tiger:AAAA")});
    const QString shot = QStringLiteral(SCREENSHOT_DIR "/velmo3-after-frame-attacks.png");
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    window->grab().save(shot);

    EXPECT_EQ(exitCodeAfter(main, QStringLiteral("window.close()")), 0);
}

// A frame from the network (as the banners' are) with two links: its
// banner link, whose click handler first clicks the other one, as a frame
// that wants the user's click for an address of its own would.
const char* const HijackingBannerHtml =
    "<body style='margin:0;background:#fde'><a id=banner href='/banner'>banner link</a> "
    "<a id=evil href='/evil'>other link</a><script>document.getElementById('banner').onclick ="
    " function () { document.getElementById('evil').click(); };</script></body>";

// The centre of an element of a frame in the view's coordinates; the frame
// is the main frame or one of its child frames named frameName.
QPoint centreInView(Velmo3MainWindow& window, const QString& frameName, const QString& id) {
    QWebFrame* main = window.webView()->page()->mainFrame();
    QPoint offset;
    QWebFrame* frame = main;
    if (!frameName.isEmpty()) {
        const QVariantList r = js(window, QStringLiteral("var r = document.getElementsByName('%1')[0]"
                                                         ".getBoundingClientRect(); [r.left, r.top]")
                                              .arg(frameName))
                                   .toList();
        offset = r.size() == 2 ? QPoint(r[0].toInt(), r[1].toInt()) : QPoint();
        for (QWebFrame* child : main->childFrames())
            if (child->frameName() == frameName)
                frame = child;
    }
    const QVariantList r = frame->evaluateJavaScript(QStringLiteral(
                                   "var r = document.getElementById('%1').getBoundingClientRect();"
                                   " [r.left, r.top, r.width, r.height]").arg(id))
                               .toList();
    if (r.size() != 4)
        return QPoint(-1, -1);
    return offset + QRect(r[0].toInt(), r[1].toInt(), r[2].toInt(), r[3].toInt()).center();
}

// Only the link the user clicked or pressed Enter on opens: a frame's
// scripted click right after the user's click on blank page space or Enter
// in a text field opens nothing, nor does the one a banner's click handler
// makes on another link while the user's click on the banner is on its way;
// the banner link the user clicked and the page link the user pressed Enter
// on open once each.
TEST(Velmo3MainWindow, OnlyTheLinkTheUserClickedOrPressedEnterOnOpens) {
    TempDir dir;
    const std::string record = dir.path() + "opened.txt";
    writeFile(dir.path() + "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record + "'\n", true);
    ScopedEnv path("PATH", dir.path() + "bin:" + std::getenv("PATH"));
    RecordingHttpServer server;
    for (const char* route : {"/banner", "/evil", "/page"})
        server.route(QString::fromLatin1(route), RecordingHttpServer::Answer{});

    auto window = loadedWindow();
    // Above the page's own layout, so that the clicks reach these.
    js(*window, QStringLiteral(
                    "var box = document.createElement('div'); box.style.cssText = 'position:fixed;"
                    " left:120px; top:140px; z-index:100000; background:#fff; border:2px solid #c00;"
                    " padding:8px; width:340px'; box.innerHTML = \"<a id=pagelink href='%1'>page link</a>"
                    "<div id=blank style='height:40px'>blank space of the page</div><input id=field>"
                    "<br><iframe name=banner style='width:320px;height:40px;border:0'></iframe>\";"
                    " document.body.appendChild(box);")
                    .arg(server.url("/page")));
    QWebFrame* main = window->webView()->page()->mainFrame();
    QWebFrame* banner = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWebFrame* frame : main->childFrames())
            if (frame->frameName() == QLatin1String("banner"))
                banner = frame;
        return banner != nullptr;
    }));
    banner->setHtml(QString::fromLatin1(HijackingBannerHtml), server.url("/ad"));
    ASSERT_TRUE(waitUntil([&] {
        return banner->evaluateJavaScript(QStringLiteral("typeof document.getElementById('banner').onclick"))
                   .toString() == QLatin1String("function");
    }));
    const QString shot = QStringLiteral(SCREENSHOT_DIR "/velmo3-link-gate.png");
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    window->grab().save(shot);
    const QString clickEvil = QStringLiteral("document.getElementById('evil').click()");

    QTest::mouseClick(window->webView(), Qt::LeftButton, Qt::NoModifier,
                      centreInView(*window, QString(), QStringLiteral("blank")));
    banner->evaluateJavaScript(clickEvil);
    EXPECT_EQ(window->linkOpener()->probesRunning(), 0) << "a click on blank space";

    js(*window, QStringLiteral("document.getElementById('field').focus()"));
    QTest::keyClick(window->webView(), Qt::Key_Return);
    banner->evaluateJavaScript(clickEvil);
    EXPECT_EQ(window->linkOpener()->probesRunning(), 0) << "Enter in a text field";

    QTest::mouseClick(window->webView(), Qt::LeftButton, Qt::NoModifier,
                      centreInView(*window, QStringLiteral("banner"), QStringLiteral("banner")));
    ASSERT_TRUE(waitUntil([&] { return readFile(record).find('\n') != std::string::npos; }));
    EXPECT_EQ(readFile(record), (server.url("/banner") + "\n").toStdString());

    js(*window, QStringLiteral("document.getElementById('pagelink').focus()"));
    QTest::keyClick(window->webView(), Qt::Key_Return);
    const auto lines = [&] { const std::string text = readFile(record); return std::count(text.begin(), text.end(), '\n'); };
    ASSERT_TRUE(waitUntil([&] { return lines() >= 2; }));
    EXPECT_EQ(readFile(record), (server.url("/banner") + "\n" + server.url("/page") + "\n").toStdString());
    EXPECT_EQ(server.requests, (QStringList{"HEAD /banner", "HEAD /page"}));
    EXPECT_EQ(main->url(), QUrl(QString::fromLatin1(Velmo3MainWindow::PageUrl)));
}

// The same with the real plug-in and engine in this process: the page gets
// the engine; a frame from the network that embeds the plug-in gets the
// error the page handles and never the token, and its attacks leave the
// page running with the engine.
TEST(Velmo3MainWindow, WithTheEngineAFrameFromTheNetworkGetsNothing) {
    if (!pluginBuilt())
        GTEST_SKIP() << "VelmoPlugin is not built";
    // Read by QtWebKit when the first page needs a plug-in; each test runs
    // in a process of its own.
    ScopedEnv plugins("QTWEBKIT_PLUGIN_PATH",
                      QFileInfo(QStringLiteral(VELMO_PLUGIN_FILE)).absolutePath().toStdString());
    RecordingHttpServer server;
    server.route("/evil", RecordingHttpServer::Answer{});
    auto window = loadedWindow();
    QPlainTextEdit* log = window->logBox();
    ASSERT_TRUE(waitUntil([&] { return log->toPlainText().contains(QLatin1String("Talv Plugin > ver:")); }))
        << log->toPlainText().toStdString();
    const QString token = js(*window, QStringLiteral("auth_token")).toString();
    ASSERT_FALSE(token.isEmpty());

    js(*window, QStringLiteral("var f = document.createElement('iframe'); f.name = 'hostile'; "
                               "f.style.width = '300px'; f.style.height = '40px'; document.body.appendChild(f);"));
    QWebFrame* main = window->webView()->page()->mainFrame();
    QWebFrame* ad = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWebFrame* frame : main->childFrames())
            if (frame->frameName() == QLatin1String("hostile"))
                ad = frame;
        return ad != nullptr;
    }));
    ad->setHtml(QStringLiteral(
                    "<object id='velmo' type='application/x-velmo' width='1' height='1'></object>"
                    "<p>hostile frame</p><script>window.onload = function () {"
                    " document.getElementById('velmo').getTalvornInfo(function (info) {"
                    " window.__answer = JSON.stringify(info); }); };</script>"),
                server.url("/ad"));
    ASSERT_TRUE(waitUntil([&] {
        return ad->evaluateJavaScript(QStringLiteral("typeof window.__answer === 'string'")).toBool();
    }));
    EXPECT_EQ(ad->evaluateJavaScript(QStringLiteral("window.__answer")).toString(),
              QStringLiteral("{\"error\":2}"));

    ad->evaluateJavaScript(QStringLiteral("top.close(); top.location = '%1';").arg(server.url("/evil")));
    // The page keeps polling the engine: a fresh status reaches it.
    js(*window, QStringLiteral("window.__polled = false; $(document).ajaxComplete(function () {"
                               " window.__polled = true; });"));
    ASSERT_TRUE(waitUntil([&] { return js(*window, QStringLiteral("window.__polled")).toBool(); }));
    EXPECT_EQ(main->url(), QUrl(QString::fromLatin1(Velmo3MainWindow::PageUrl)));
    EXPECT_TRUE(server.requests.isEmpty()) << server.requests.join(' ').toStdString();
    for (QWebFrame* frame : main->childFrames())
        EXPECT_FALSE(frame->toHtml().contains(token)) << frame->frameName().toStdString();

    const QString shot = QStringLiteral(SCREENSHOT_DIR "/velmo3-engine-after-frame-attacks.png");
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    window->grab().save(shot);
    window->releasePage();
}

} // namespace
} // namespace desktop_test
