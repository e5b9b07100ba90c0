#include "Velmo3MainWindow.h"

#include "Envar.h"
#include "FirstWindowGeometry.h"
#include "FullScreen.h"
#include "LaunchMessage.h"
#include "LinkOpener.h"
#include "UrlOpener.h"
#include "UserClickGate.h"
#include "VelmoBrowser.h"
#include "VelmoWebPage.h"
#include "ad/DownloadServiceImpl.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QShortcut>
#include <QSplitter>
#include <QStandardPaths>
#include <QWebFrame>
#include <QWebSettings>
#include <QWebView>

#include <stdexcept>

const char* const Velmo3MainWindow::AppIconPath = ":/app/icons/velmo.ico";
const char* const Velmo3MainWindow::PageUrl = "qrc:/src/index.html";

namespace {

const char* const FullScreenScripts[] = {
    "document.fullScreen = false; Element.prototype.__setFullScreen = function(bool) { "
    "__fullScreen.setFullScreen(bool); document.fullScreen = bool; return true} ",
    "Element.prototype.requestFullScreen = function() { return this.__setFullScreen(true); }",
    "Element.prototype.cancelFullScreen = function() { return this.__setFullScreen(false); }",
};

// The page's own window.close() marks its request, so that the window knows
// it from top.close() of a frame: a frame of another origin reaches the
// browser's close directly, never this function.
const char* const CloseScript =
    "(function () { var close = window.close; window.close = function () {"
    " window.__velmoCloseAsked = true;"
    " try { close.call(window); } finally { window.__velmoCloseAsked = false; } }; })();";
const char* const CloseAskedScript = "window.__velmoCloseAsked === true";

// The log box keeps the newest lines only: a page that logs all day must
// not grow the program without bound.
const int LogBoxMaxLines = 5000;

} // namespace

Velmo3MainWindow::Velmo3MainWindow(const QStringList& params, QWidget* parent)
    : QMainWindow(parent),
      consoleToStandardError(Envar::get("VELMO3_LOG_CONSOLE") == QLatin1String("1")) {
    DownloadService::service = new DownloadServiceImpl();
    urlOpener = std::make_unique<XdgUrlOpener>();
    links = new LinkOpener(DownloadService::service, urlOpener.get(), this);

    setMinimumSize(780, 520);
    setWindowTitle(QStringLiteral("Velmo") + QStringLiteral(" 3.2.0.5"));

    splitter = new QSplitter(Qt::Vertical, this);
    splitter->setContentsMargins(0, 0, 0, 0);
    splitter->setChildrenCollapsible(false);
    view = new QWebView(splitter);
    view->setMinimumHeight(50);
    log = new QPlainTextEdit(splitter);
    log->hide();
    log->setMinimumHeight(50);
    log->setReadOnly(true);
    log->setMaximumBlockCount(LogBoxMaxLines);
    QFont font(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace, QFont::PreferDevice);
    log->setFont(font);
    splitter->addWidget(view);
    splitter->addWidget(log);
    setCentralWidget(splitter);

    logShortcut1 = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+C")), this);
    logShortcut2 = new QShortcut(QKeySequence(Qt::Key_F12), this);
    // The system quit command: the same path as SIGTERM (the event loop ends
    // and main() releases the window in order).
    quitShortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Q")), this);
    quitShortcut->setContext(Qt::ApplicationShortcut);

    makePageObjects();

    // Persistent storage must be switched on before the first page exists.
    setUpWebSettings();
    page = new VelmoWebPage(QUrl(QString::fromLatin1(PageUrl)), view);
    view->setPage(page);
    view->settings()->setAttribute(QWebSettings::PluginsEnabled, true);
    view->settings()->setAttribute(QWebSettings::LocalContentCanAccessFileUrls, true);
    view->settings()->setAttribute(QWebSettings::LocalContentCanAccessRemoteUrls, true);
    view->settings()->setAttribute(QWebSettings::LocalStorageEnabled, true);
    view->settings()->setLocalStoragePath(
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));

    page->setLinkDelegationPolicy(QWebPage::DelegateAllLinks);
    clickGate = new UserClickGate(view, page, this);
    view->setContextMenuPolicy(Qt::NoContextMenu);

    connect(page, &VelmoWebPage::jsMessage, this, &Velmo3MainWindow::appendLogLineSlot);
    connect(logShortcut1, &QShortcut::activated, this, &Velmo3MainWindow::toggleLogBoxVisibility);
    connect(logShortcut2, &QShortcut::activated, this, &Velmo3MainWindow::toggleLogBoxVisibility);
    connect(quitShortcut, &QShortcut::activated, qApp, &QCoreApplication::quit);
    connect(page, &QWebPage::windowCloseRequested, this,
            &Velmo3MainWindow::windowCloseRequestedSlot);
    connect(page, &QWebPage::linkClicked, this, &Velmo3MainWindow::linkClickedSlot);
    // The page's own load only: QWebPage::loadFinished also fires whenever
    // one of its frames (the advertising banners) finishes a load.
    connect(page->mainFrame(), &QWebFrame::loadFinished, this, &Velmo3MainWindow::webPageLoadedSlot);
    connect(page->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this,
            &Velmo3MainWindow::javaScriptWindowObjectClearedSlot);

    loadPage();

    setWindowIcon(QIcon(QString::fromLatin1(AppIconPath)));
    parametersReceivedSlot(params);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(FirstWindowGeometry::forScreen(minimumSize(), screen->availableGeometry()));
    showNormal();
}

Velmo3MainWindow::~Velmo3MainWindow() {
    releasePage();
    // Probes hold replies of the service's network manager: end them first.
    delete links;
    links = nullptr;
    // Deleting the service deletes its manager and so the cookie jar, which
    // writes the cookie file.
    delete DownloadService::service;
    DownloadService::service = nullptr;
}

void Velmo3MainWindow::makePageObjects() {
    if (!fullScreen) {
        fullScreen = new FullScreen(this);
        connect(fullScreen, &FullScreen::fullScreenRequested, this,
                &Velmo3MainWindow::fullScreenRequestedSlot);
        connect(fullScreen, &FullScreen::cancelFullScreenRequested, this,
                &Velmo3MainWindow::cancelFullScreenRequestedSlot);
    }
    if (!browser) {
        browser = new VelmoBrowser(this);
        connect(this, &Velmo3MainWindow::onMagnetListReceived, browser,
                &VelmoBrowser::onMagnetListReceived);
    }
}

VelmoBrowser& Velmo3MainWindow::pageObject() {
    makePageObjects();
    return *browser;
}

void Velmo3MainWindow::releasePage() {
    if (!page)
        return;
    disconnect(page, nullptr, this, nullptr);
    disconnect(page->mainFrame(), nullptr, this, nullptr);
    // The view deletes a page it parents when it lets go of it; take the page
    // off the view first so that it is deleted exactly once, here.
    page->setParent(nullptr);
    view->setPage(nullptr);
    delete page;
    page = nullptr;
}

void Velmo3MainWindow::setUpWebSettings() {
    const QString storage = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(storage);
    QWebSettings* global = QWebSettings::globalSettings();
    global->setDefaultTextEncoding(QStringLiteral("UTF-8"));
    global->setAttribute(QWebSettings::PluginsEnabled, true);
    global->setAttribute(QWebSettings::LocalStorageEnabled, true);
    global->setAttribute(QWebSettings::LocalContentCanAccessFileUrls, true);
    global->setAttribute(QWebSettings::LocalContentCanAccessRemoteUrls, true);
    global->setAttribute(QWebSettings::XSSAuditingEnabled, true);
    QWebSettings::enablePersistentStorage(storage);
    global->setLocalStoragePath(storage);
}

void Velmo3MainWindow::loadPage() {
    const QUrl baseUrl(QString::fromLatin1(PageUrl));
    qDebug() << "Load html from" << baseUrl;
    QFile file(QStringLiteral(":/src/index.html"));
    if (!file.open(QIODevice::ReadOnly)) {
        QMessageBox::information(this, QStringLiteral("Unable to open file"), file.errorString(),
                                 QMessageBox::Ok);
        throw std::runtime_error("Unable to open file");
    }
    QByteArray html = file.readAll();
    const int nul = html.indexOf('\0');
    if (nul >= 0)
        html.truncate(nul);
    view->setHtml(QString::fromUtf8(html), baseUrl);
}

void Velmo3MainWindow::closeEvent(QCloseEvent* event) {
    // Closing only hides: the engine keeps running inside the plug-in.
    hide();
    event->ignore();
}

// A later start or a URL the system opens. A start without links is the
// user asking for the program (the window may have been closed, which only
// hid it): it comes back.
void Velmo3MainWindow::messageReceivedSlot(const QString& message) {
    const QStringList params = LaunchMessage::toArguments(message);
    if (!LaunchMessage::bringsLinks(params)) {
        QMainWindow::show();
        activateWindow();
        raise();
    }
    parametersReceivedSlot(params);
}

void Velmo3MainWindow::parametersReceivedSlot(const QStringList& params) {
    qDebug().noquote() << "Command line params: " + QStringLiteral("\"%1\"").arg(params.join(' '));
    if (params.isEmpty())
        return;
    QStringList rest = params;
    const int show = rest.indexOf(QStringLiteral("--show"));
    if (show >= 0) {
        QMainWindow::show();
        activateWindow();
        raise();
        rest.removeAt(show);
    }
    pendingParams += rest;
    if (loaded) {
        const QStringList handed = pendingParams;
        pendingParams.clear();
        emit onMagnetListReceived(handed);
    }
}

void Velmo3MainWindow::webPageLoadedSlot(bool) {
    // Links go only to velmo3's own page.
    if (!page->showsOwnPage())
        return;
    qDebug() << "Web page loaded";
    loaded = true;
    const QStringList handed = pendingParams;
    pendingParams.clear();
    emit onMagnetListReceived(handed);
    for (const QString& param : handed) {
        if (param.contains(QLatin1String("video=1"), Qt::CaseInsensitive)) {
            QMainWindow::show();
            activateWindow();
            raise();
        }
    }
}

void Velmo3MainWindow::javaScriptWindowObjectClearedSlot() {
    qDebug() << "javaScriptWindowObjectClearedSlot";
    // The page's objects are for velmo3's own page only, never for another
    // document (nor for a frame: this is the main frame's signal).
    if (!page->showsOwnPage())
        return;
    makePageObjects();
    QWebFrame* frame = page->mainFrame();
    frame->addToJavaScriptWindowObject(QStringLiteral("VelmoBrowser"), browser);
    frame->addToJavaScriptWindowObject(QStringLiteral("__fullScreen"), fullScreen);
    for (const char* script : FullScreenScripts)
        frame->evaluateJavaScript(QString::fromLatin1(script));
    frame->evaluateJavaScript(QString::fromLatin1(CloseScript));
}

void Velmo3MainWindow::appendLogLineSlot(const QString& line) {
    // Plain text: what the page logs may hold markup from the network.
    log->appendPlainText(line);
    // The page's console stays inside the program (it may name the engine's
    // token) unless a developer or a test asks for it on standard error.
    if (consoleToStandardError)
        qDebug().noquote() << "console:" << line;
}

void Velmo3MainWindow::toggleLogBoxVisibility() { log->setVisible(!log->isVisible()); }

void Velmo3MainWindow::linkClickedSlot(const QUrl& url) {
    // A script may click links by the dozen; only the link the user clicked
    // (or pressed Enter on) opens.
    if (!clickGate->take(url)) {
        qDebug() << "refused a link no click of the user asked for";
        return;
    }
    links->openLink(url);
}

// Runs inside the script's close call. Only the page's own window.close()
// quits; top.close() from a frame is ignored.
void Velmo3MainWindow::windowCloseRequestedSlot() {
    if (!page->showsOwnPage() ||
        !page->mainFrame()->evaluateJavaScript(QString::fromLatin1(CloseAskedScript)).toBool()) {
        qDebug() << "ignored a close request from outside the page";
        return;
    }
    QCoreApplication::quit();
}

void Velmo3MainWindow::fullScreenRequestedSlot() {
    savedGeometry = geometry();
    showFullScreen();
}

void Velmo3MainWindow::cancelFullScreenRequestedSlot() {
    showNormal();
    setGeometry(savedGeometry);
}
