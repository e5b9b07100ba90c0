#pragma once

#include <QUrl>
#include <QWebPage>

// The page of the main window. Its main frame only ever shows velmo3's own
// page (ownPage, from the resources): every other address asked for there,
// by a script of a frame (`top.location`), a form or a reload of something
// else, is refused; a link the user follows, in any frame, becomes
// linkClicked and is opened outside. Frames load what they ask for (the
// page's banners), and no new window is ever made.
//
// Also turns each console message of the page's scripts into one line
// "hh:mm:ss "message" at line N : source".
class VelmoWebPage : public QWebPage {
    Q_OBJECT
public:
    VelmoWebPage(const QUrl& ownPage, QObject* parent = nullptr);

    static QString consoleLine(const QString& message, int lineNumber, const QString& sourceId);

    // Whether the main frame shows velmo3's own page now.
    bool showsOwnPage() const;

signals:
    void jsMessage(const QString& line);

protected:
    void javaScriptConsoleMessage(const QString& message, int lineNumber,
                                  const QString& sourceId) override;
    bool acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request,
                                 NavigationType type) override;

private:
    bool isOwnPage(const QUrl& url) const;

    const QUrl ownPage;
};
