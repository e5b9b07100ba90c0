#pragma once

#include <QObject>
#include <QUrl>

class DownloadService;
class UrlOpener;

// Opens the links the page follows, outside the page. http and https links
// are probed first through the download service, so that click counters and
// other redirects are followed and their cookies kept, and the URL the chain
// ended at is opened; a file link is opened only when it names an existing
// folder (the download folder); anything else is refused.
//
// GUI thread. A probe runs while the event loop goes on; each one is bounded
// by the service and opens its URL when it ends.
class LinkOpener : public QObject {
    Q_OBJECT
public:
    LinkOpener(DownloadService* service, UrlOpener* opener, QObject* parent = nullptr);
    ~LinkOpener() override;

    void openLink(const QUrl& url);
    int probesRunning() const;

signals:
    // After the opener has been asked to open url (tests and logs).
    void linkOpened(const QUrl& url);

private:
    void openWithSystem(const QUrl& url);

    DownloadService* service;
    UrlOpener* opener;
};
