// A QtWebKit window that loads a page embedding the real plug-in, for the
// plug-in's end-to-end tests (run under Xvfb). The page's console lines are
// printed to standard output as "console <text>"; commands arrive one per
// line on standard input:
//   reload            load the page again (a new plug-in object)
//   ask               call the page's askInfo() again
//   screenshot FILE   save the window as a PNG, then print "screenshot FILE"
//   colours X Y W H   print "colours <count>": how many different colours the
//                     window shows in that rectangle
//   threads NAME      print "threads NAME <count>": this process's threads of
//                     that name (the engine's start-up thread runs while the
//                     engine does)
//   quit              end the program (as closing the window would)
// End of input also ends it. "loaded ok|failed" follows every page load.
//
// Usage: velmo_webkit_probe PLUGIN_DIR PAGE
// PAGE is a file, shown under the address "qrc:/" and its name as velmo3
// shows its own page from its resources, or an http address, loaded from
// the network.

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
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

int threadsNamed(const QString& name) {
    int count = 0;
    const QStringList tasks = QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile comm("/proc/self/task/" + task + "/comm");
        if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll()).trimmed() == name)
            ++count;
    }
    return count;
}

int coloursIn(const QImage& image, const QRect& area) {
    std::set<QRgb> colours;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            colours.insert(image.pixel(x, y));
    return static_cast<int>(colours.size());
}

class ProbePage : public QWebPage {
protected:
    void javaScriptConsoleMessage(const QString& message, int, const QString&) override {
        say("console " + message);
    }
};

// Runs one command line on the GUI thread.
class Commands {
public:
    Commands(QWebView& aView, ProbePage& aPage, QString aPageArgument)
        : view(aView), page(aPage), pageArgument(std::move(aPageArgument)) {}

    void loadPage() {
        if (pageArgument.startsWith("http://")) {
            view.load(QUrl(pageArgument));
            return;
        }
        QFile file(pageArgument);
        if (!file.open(QIODevice::ReadOnly)) {
            say("loaded failed");
            return;
        }
        view.setHtml(QString::fromUtf8(file.readAll()), QUrl("qrc:/" + QFileInfo(pageArgument).fileName()));
    }

    void run(const QString& command) {
        if (command == "reload") {
            loadPage();
        } else if (command == "ask") {
            page.mainFrame()->evaluateJavaScript("askInfo()");
        } else if (command.startsWith("screenshot ")) {
            const QString file = command.mid(11);
            view.grab().save(file);
            say("screenshot " + file);
        } else if (command.startsWith("colours ")) {
            const QStringList numbers = command.mid(8).split(' ', Qt::SkipEmptyParts);
            if (numbers.size() == 4) {
                const QRect area(numbers[0].toInt(), numbers[1].toInt(), numbers[2].toInt(), numbers[3].toInt());
                say("colours " + QString::number(coloursIn(view.grab().toImage(), area)));
            }
        } else if (command.startsWith("threads ")) {
            const QString name = command.mid(8);
            say("threads " + name + " " + QString::number(threadsNamed(name)));
        } else if (command == "quit") {
            QApplication::quit();
        }
    }

private:
    QWebView& view;
    ProbePage& page;
    const QString pageArgument;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PLUGIN_DIR PAGE_FILE\n", argv[0]);
        return 2;
    }
    // QtWebKit reads the plug-in folders once, when the first page needs them.
    setenv("QTWEBKIT_PLUGIN_PATH", argv[1], 1);
    QApplication app(argc, argv);

    QWebSettings* settings = QWebSettings::globalSettings();
    settings->setAttribute(QWebSettings::PluginsEnabled, true);
    settings->setAttribute(QWebSettings::JavascriptEnabled, true);
    settings->setAttribute(QWebSettings::LocalContentCanAccessRemoteUrls, true);

    auto* page = new ProbePage;
    auto* view = new QWebView;
    view->setPage(page);
    QObject::connect(view, &QWebView::loadFinished, [](bool ok) { say(ok ? "loaded ok" : "loaded failed"); });
    Commands commands(*view, *page, QString::fromLocal8Bit(argv[2]));
    StdinCommandReader reader([&commands](const QString& line) { commands.run(line); });
    view->resize(900, 480);
    view->show();
    commands.loadPage();

    const int status = app.exec();
    // The page (and with it the plug-in object) goes before the program ends.
    view->setPage(nullptr);
    delete page;
    delete view;
    say("exiting");
    return status;
}
