#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QUrl>

#include <memory>

class FullScreen;
class LinkOpener;
class QPlainTextEdit;
class QShortcut;
class QSplitter;
class QWebView;
class UrlOpener;
class UserClickGate;
class VelmoBrowser;
class VelmoWebPage;

// The program's only window: the web view with the page that is the whole
// user interface, and below it a hidden log box with the page's console.
// Gives the page its native objects, hands it magnet links, switches full
// screen for it and opens the links it follows outside. GUI thread only.
class Velmo3MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit Velmo3MainWindow(const QStringList& params, QWidget* parent = nullptr);
    ~Velmo3MainWindow() override;

    static const char* const AppIconPath;
    static const char* const PageUrl;

    QWebView* webView() const { return view; }
    QPlainTextEdit* logBox() const { return log; }
    LinkOpener* linkOpener() const { return links; }
    bool pageLoaded() const { return loaded; }
    // The object the page knows as VelmoBrowser (made again if the page deleted it).
    VelmoBrowser& pageObject();

    // Saves the page's local storage and ends the plug-in's instance now,
    // before the program ends (QtWebKit writes storage late otherwise).
    void releasePage();

signals:
    void onMagnetListReceived(const QStringList& links);

public slots:
    void closeEvent(QCloseEvent* event) override;
    void messageReceivedSlot(const QString& message);
    void parametersReceivedSlot(const QStringList& params);

private slots:
    void toggleLogBoxVisibility();
    void linkClickedSlot(const QUrl& url);
    void windowCloseRequestedSlot();
    void fullScreenRequestedSlot();
    void cancelFullScreenRequestedSlot();
    void javaScriptWindowObjectClearedSlot();
    void webPageLoadedSlot(bool ok);
    void appendLogLineSlot(const QString& line);

private:
    void setUpWebSettings();
    void makePageObjects();
    void loadPage();

    const bool consoleToStandardError;
    QWebView* view = nullptr;
    VelmoWebPage* page = nullptr;
    bool loaded = false;
    QStringList pendingParams;
    QSplitter* splitter = nullptr;
    QPlainTextEdit* log = nullptr;
    QShortcut* logShortcut1 = nullptr;
    QShortcut* logShortcut2 = nullptr;
    QShortcut* quitShortcut = nullptr;
    // The page can reach their deleteLater(): held by guarded pointers and
    // made again for the next document when the page has deleted them.
    QPointer<FullScreen> fullScreen;
    QPointer<VelmoBrowser> browser;
    QRect savedGeometry;
    std::unique_ptr<UrlOpener> urlOpener;
    LinkOpener* links = nullptr;
    UserClickGate* clickGate = nullptr;
};
