// A QtWebKit window for the playback benchmark: the web settings velmo3
// gives its page (plug-ins on, local content may reach loopback URLs), a
// view of the size asked, and a page loaded from a URL. The page's console
// lines are printed to standard output as "console <text>"; commands arrive
// one per line on standard input:
//   js EXPRESSION   evaluate in the page, then print "js <result as text>"
//   paints          print "paints <count>": how many times the view has been
//                   painted over at least half of its area so far (a video
//                   frame that reaches the screen is one such paint, whether
//                   a plug-in or the page's own video element drew it)
//   quit            end the program (as closing the window would)
// End of input also ends it. "loaded ok|failed" follows every page load.
//
// Usage: player_bench_probe PLUGIN_DIR URL WIDTH HEIGHT

#include <cstdio>
#include <cstdlib>
#include <string>

#include <QApplication>
#include <QPaintEvent>
#include <QUrl>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>
#include <QWebView>

#include <unistd.h>

#include "StdinCommandReader.h"

namespace {

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

class ProbePage : public QWebPage {
protected:
    void javaScriptConsoleMessage(const QString& message, int, const QString&) override {
        say("console " + message);
    }
};

// Counts the view's paints that cover at least half of it (on the GUI thread,
// before the view paints).
class LargePaintCounter : public QObject {
public:
    explicit LargePaintCounter(QWidget& aView) : view(aView) { view.installEventFilter(this); }
    long count() const { return paints; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &view && event->type() == QEvent::Paint) {
            const QRect painted = static_cast<QPaintEvent*>(event)->rect();
            const long area = static_cast<long>(painted.width()) * painted.height();
            if (2 * area >= static_cast<long>(view.width()) * view.height())
                ++paints;
        }
        return false;
    }

private:
    QWidget& view;
    long paints = 0;
};

// Runs one command line on the GUI thread.
class Commands {
public:
    Commands(ProbePage& aPage, const LargePaintCounter& aPaints) : page(aPage), paints(aPaints) {}

    void run(const QString& command) {
        if (command.startsWith("js ")) {
            const QVariant result = page.mainFrame()->evaluateJavaScript(command.mid(3));
            say("js " + result.toString().simplified());
        } else if (command == "paints") {
            say("paints " + QString::number(paints.count()));
        } else if (command == "quit") {
            QApplication::quit();
        }
    }

private:
    ProbePage& page;
    const LargePaintCounter& paints;
};

// The attributes velmo3 sets on the global settings (local storage aside:
// nothing here keeps any).
void useVelmo3WebSettings() {
    QWebSettings* global = QWebSettings::globalSettings();
    global->setDefaultTextEncoding(QStringLiteral("UTF-8"));
    global->setAttribute(QWebSettings::PluginsEnabled, true);
    global->setAttribute(QWebSettings::JavascriptEnabled, true);
    global->setAttribute(QWebSettings::LocalContentCanAccessFileUrls, true);
    global->setAttribute(QWebSettings::LocalContentCanAccessRemoteUrls, true);
    global->setAttribute(QWebSettings::XSSAuditingEnabled, true);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PLUGIN_DIR URL WIDTH HEIGHT\n", argv[0]);
        return 2;
    }
    // QtWebKit reads the plug-in folders once, when the first page needs them.
    setenv("QTWEBKIT_PLUGIN_PATH", argv[1], 1);
    QApplication app(argc, argv);
    useVelmo3WebSettings();

    auto* page = new ProbePage;
    auto* view = new QWebView;
    view->setPage(page);
    // The page's own size decides the layout: no scroll bars around it.
    page->mainFrame()->setScrollBarPolicy(Qt::Vertical, Qt::ScrollBarAlwaysOff);
    page->mainFrame()->setScrollBarPolicy(Qt::Horizontal, Qt::ScrollBarAlwaysOff);
    QObject::connect(view, &QWebView::loadFinished, [](bool ok) { say(ok ? "loaded ok" : "loaded failed"); });
    LargePaintCounter paints(*view);
    Commands commands(*page, paints);
    StdinCommandReader reader([&commands](const QString& line) { commands.run(line); });
    view->setWindowFlags(Qt::FramelessWindowHint);
    view->resize(std::atoi(argv[3]), std::atoi(argv[4]));
    view->move(0, 0);
    view->show();
    view->load(QUrl(QString::fromLocal8Bit(argv[2])));

    const int status = app.exec();
    // The page (and with it the plug-in object) goes before the program ends.
    view->setPage(nullptr);
    delete page;
    delete view;
    return status;
}
