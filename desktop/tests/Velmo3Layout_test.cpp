// The page's layout inside velmo3's own web view (QtWebKit), from the
// window's minimum size up: every view, filled with the longest texts it
// meets by the script the page's browser tests use too (layoutViews.js),
// lays out without overlaps, cut-off text or controls outside the window.
// Pictures of every view land in the screenshot folder.

#include "Velmo3MainWindow.h"

#include <QDir>
#include <QFile>
#include <QWebFrame>
#include <QWebView>

#include <gtest/gtest.h>

#include <memory>

#include "DesktopTestSupport.h"

namespace desktop_test {
namespace {

QVariant js(Velmo3MainWindow& window, const QString& script) {
    return window.webView()->page()->mainFrame()->evaluateJavaScript(script);
}

QString layoutScript() {
    QFile file(QStringLiteral(LAYOUT_VIEWS_JS));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << LAYOUT_VIEWS_JS;
    return QString::fromUtf8(file.readAll());
}

class Velmo3Layout : public ::testing::TestWithParam<QSize> {};

TEST_P(Velmo3Layout, EveryViewLaysOutCleanly) {
    const QSize size = GetParam();
    // Without the plug-in the page never reaches an engine: the script
    // draws the views through the page's own functions.
    Velmo3MainWindow window({});
    ASSERT_TRUE(waitUntil([&] { return window.pageLoaded(); }));
    window.resize(size);
    ASSERT_TRUE(waitUntil([&] {
        return js(window, QStringLiteral("document.documentElement.clientWidth + 'x' + "
                                         "document.documentElement.clientHeight"))
                   .toString() == QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
    }));
    js(window, layoutScript());
    ASSERT_TRUE(js(window, QStringLiteral("typeof velmoLayout === 'object'")).toBool());

    const QString folder = QStringLiteral(SCREENSHOT_DIR);
    QDir().mkpath(folder);
    for (const QString& view : js(window, QStringLiteral("velmoLayout.views")).toStringList()) {
        js(window, QStringLiteral("velmoLayout.show('%1')").arg(view));
        const QStringList problems =
            js(window, QStringLiteral("velmoLayout.problems()")).toStringList();
        EXPECT_TRUE(problems.isEmpty()) << view.toStdString() << ":\n"
                                        << problems.join('\n').toStdString();
        window.grab().save(QStringLiteral("%1/layout-velmo3-%2-%3x%4.png")
                               .arg(folder, view)
                               .arg(size.width())
                               .arg(size.height()));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Velmo3Layout,
                         ::testing::Values(QSize(780, 520), QSize(1024, 640), QSize(1280, 800)),
                         [](const auto& info) {
                             return std::to_string(info.param.width()) + "x" +
                                    std::to_string(info.param.height());
                         });

} // namespace
} // namespace desktop_test
