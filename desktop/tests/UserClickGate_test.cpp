// The gate in front of the system browser: which user actions allow which
// link (the link under the released pointer or the focused one, in the page
// or in a frame), one opening per action, the action's lifetime and the cap
// per second.

#include "UserClickGate.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QTest>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

#include <gtest/gtest.h>

#include "DesktopTestSupport.h"

namespace desktop_test {
namespace {

const char* const PageHtml =
    "<body style='margin:0'>"
    "<a id=page href='http://127.0.0.1:9/page'>page link</a> "
    "<a id=other href='http://127.0.0.1:9/other'>other link</a> "
    "<a id=inner href='http://127.0.0.1:9/inner'><b id=bold>bold</b></a> "
    "<a id=folder href='#' onclick=\"this.href = 'file:///tmp/%D0%B0%20b'\">folder</a>"
    "<a id=preroll target=_blank href='http://127.0.0.1:9/click?a=1' onclick=\"this.href += "
    "'&custom=7_3'\">stage</a>"
    "<a id=wrap href='http://127.0.0.1:9/wrap'><button id=button type=button>button</button></a>"
    "<p id=text>text of the page</p><input id=field><br>"
    "<iframe name=ad style='width:300px;height:60px;border:0'></iframe></body>";
// An advertising frame as it comes from the network: its link is relative.
const char* const FrameHtml = "<body style='margin:0'><a id=banner href='click?b=1'>banner</a> "
                              "<span id=blank>blank space of the banner</span></body>";
const char* const PageLink = "http://127.0.0.1:9/page";
const char* const OtherLink = "http://127.0.0.1:9/other";
const char* const WrapLink = "http://127.0.0.1:9/wrap";
const char* const BannerLink = "http://127.0.0.1:9/ad/click?b=1";

// A web view with links in its page and in a frame from the network, the
// gate watching it on a clock of the test's.
struct GateFixture {
    GateFixture() : gate(&view, view.page(), [this] { return now; }) {
        // WebKit hands links over instead of following them, as in the
        // program: the test's page stays.
        view.page()->setLinkDelegationPolicy(QWebPage::DelegateAllLinks);
        QObject::connect(view.page(), &QWebPage::linkClicked,
                         [this](const QUrl& url) { followed << url; });
        view.resize(600, 300);
        view.show();
        load(view.page()->mainFrame(), PageHtml, QUrl(QStringLiteral("qrc:/src/index.html")));
        ad = view.page()->mainFrame()->childFrames().value(0);
        if (ad)
            load(ad, FrameHtml, QUrl(QStringLiteral("http://127.0.0.1:9/ad/frame")));
    }
    static void load(QWebFrame* frame, const char* html, const QUrl& base) {
        bool loaded = false;
        const QMetaObject::Connection finished =
            QObject::connect(frame, &QWebFrame::loadFinished, [&] { loaded = true; });
        frame->setHtml(QString::fromUtf8(html), base);
        EXPECT_TRUE(waitUntil([&] { return loaded; }));
        QObject::disconnect(finished);
    }

    // "id" in the page, "ad:id" in the frame.
    QWebFrame* frameOf(const std::string& where) const {
        return where.rfind("ad:", 0) == 0 ? ad : view.page()->mainFrame();
    }
    QWebElement element(const std::string& where) const {
        const std::string id = where.substr(where.rfind("ad:", 0) == 0 ? 3 : 0);
        return frameOf(where)->findFirstElement(QString::fromStdString("#" + id));
    }
    // The element's centre in the view.
    QPoint centre(const std::string& where) const {
        QWebFrame* frame = frameOf(where);
        const QPoint offset =
            frame == view.page()->mainFrame() ? QPoint() : frame->geometry().topLeft();
        return element(where).geometry().center() + offset;
    }
    // A click as the window system delivers it.
    void click(const std::string& where) {
        QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, centre(where));
    }
    void press(const std::string& where, Qt::Key key) {
        // As Tab or a click would move it: into the element's frame too
        // (QWebElement::setFocus leaves the focused frame where it was).
        QWebElement target = element(where);
        target.evaluateJavaScript(QStringLiteral("this.focus()"));
        ASSERT_TRUE(target.hasFocus()) << where;
        ASSERT_EQ(view.page()->currentFrame(), frameOf(where)) << where;
        QTest::keyClick(&view, key);
    }
    // A release the program sends itself, not the window system.
    void sendRelease(const std::string& where) {
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(centre(where)), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &release);
    }

    qint64 now = 100000;
    QWebView view;
    QWebFrame* ad = nullptr;
    QList<QUrl> followed; // what WebKit hands over
    UserClickGate gate;
};

TEST(UserClickGate, OpensOnlyTheLinkTheUserActedOn) {
    enum Action { Click, Key, SentRelease };
    const struct {
        const char* name;
        Action action;
        std::string where;
        Qt::Key key;
        const char* url;
        bool opens;
    } cases[] = {
        // clang-format off
        {"a click on a link opens it", Click, "page", Qt::Key_unknown, PageLink, true},
        {"a click on a link opens no other link", Click, "page", Qt::Key_unknown, OtherLink, false},
        {"a click on a link opens not a frame's", Click, "page", Qt::Key_unknown, BannerLink, false},
        {"a click on text opens nothing", Click, "text", Qt::Key_unknown, PageLink, false},
        {"a click inside a link opens it", Click, "bold", Qt::Key_unknown, "http://127.0.0.1:9/inner", true},
        {"a click on a frame's link opens it", Click, "ad:banner", Qt::Key_unknown, BannerLink, true},
        {"a click on a frame's link opens no page link", Click, "ad:banner", Qt::Key_unknown, PageLink, false},
        {"a click on a frame's blank space opens nothing", Click, "ad:blank", Qt::Key_unknown, BannerLink, false},
        {"Enter on a focused link opens it", Key, "page", Qt::Key_Return, PageLink, true},
        {"Enter on a button inside a link opens the link", Key, "button", Qt::Key_Return, WrapLink, true},
        {"Space on a button inside a link opens the link", Key, "button", Qt::Key_Space, WrapLink, true},
        {"Enter on a focused link opens no other", Key, "page", Qt::Key_Return, OtherLink, false},
        {"Enter on a focused frame's link opens it", Key, "ad:banner", Qt::Key_Enter, BannerLink, true},
        {"Enter on a focused frame's link opens no page link", Key, "ad:banner", Qt::Key_Return, PageLink, false},
        {"Space on a focused link only scrolls", Key, "page", Qt::Key_Space, PageLink, false},
        {"Enter in a text field opens nothing", Key, "field", Qt::Key_Return, PageLink, false},
        {"a letter on a focused link opens nothing", Key, "page", Qt::Key_A, PageLink, false},
        {"a release the program sends itself opens nothing", SentRelease, "page", Qt::Key_unknown, PageLink, false},
        // clang-format on
    };
    GateFixture f;
    ASSERT_NE(f.ad, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier actions are over and the cap is free.
        f.now += 2000;
        f.followed.clear();
        if (c.action == Click)
            f.click(c.where);
        else if (c.action == Key)
            f.press(c.where, c.key);
        else
            f.sendRelease(c.where);
        EXPECT_EQ(f.gate.take(QUrl(QString::fromLatin1(c.url))), c.opens);
        if (c.opens) {
            // What the gate lets open is what WebKit follows.
            EXPECT_EQ(f.followed.value(0), QUrl(QString::fromLatin1(c.url)));
            EXPECT_FALSE(f.gate.take(QUrl(QString::fromLatin1(c.url)))) << "the action is used up";
        }
    }
}

TEST(UserClickGate, EachActionAllowsOneOpeningWithinItsLifetime) {
    GateFixture f;
    const QUrl page(QString::fromLatin1(PageLink));
    EXPECT_FALSE(f.gate.take(page)) << "no action yet";

    // A script's click on another link right after the user's click leaves
    // the user's link its opening.
    f.click("page");
    EXPECT_FALSE(f.gate.take(QUrl(QString::fromLatin1(OtherLink))));
    EXPECT_TRUE(f.gate.take(page));

    f.now += 2000;
    f.click("page");
    f.now += UserClickGate::ActionLifetimeMs + 1;
    EXPECT_FALSE(f.gate.take(page)) << "the action is too old";

    // A later action elsewhere replaces the one on the link.
    f.now += 2000;
    f.click("page");
    f.click("text");
    EXPECT_FALSE(f.gate.take(page));

    // The link's own click handler may still change its address (the page
    // does so for the download folder and for the pre-roll's click-through,
    // which opens in a new window): the link opens with its new address.
    const struct {
        const char* where;
        const char* followed;
    } rewritten[] = {
        {"folder", "file:///tmp/\xd0\xb0 b"},
        {"preroll", "http://127.0.0.1:9/click?a=1&custom=7_3"},
    };
    for (const auto& link : rewritten) {
        f.now += 2000;
        f.followed.clear();
        f.click(link.where);
        ASSERT_EQ(f.followed, QList<QUrl>{QUrl(QString::fromUtf8(link.followed))}) << link.where;
        EXPECT_TRUE(f.gate.take(f.followed[0])) << link.where;
    }
}

TEST(UserClickGate, FastClicksOpenAtMostTwoASecond) {
    GateFixture f;
    const QUrl page(QString::fromLatin1(PageLink));
    f.now += 5000;
    int opened = 0;
    for (int i = 0; i < 10; ++i) {
        f.click("page");
        opened += f.gate.take(page) ? 1 : 0;
        f.now += 50;
    }
    EXPECT_EQ(opened, UserClickGate::MaxOpeningsPerSecond);
    f.now += 1000;
    f.click("page");
    EXPECT_TRUE(f.gate.take(page)) << "a second later the cap is free again";
}

} // namespace
} // namespace desktop_test
