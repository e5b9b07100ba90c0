/*
 * Sorts each link by scheme. A file link naming a folder goes straight to the opener. An http or
 * https link starts a probe request, which this object adopts as a child; when the probe ends,
 * whether complete or failed, the URL it reached is opened. linkOpened follows each hand-over to
 * the opener.
 */
#include "LinkOpener.h"

#include "UrlOpener.h"
#include "ad/DownloadRequest.h"
#include "ad/DownloadService.h"

#include <QDebug>
#include <QFileInfo>

LinkOpener::LinkOpener(DownloadService* aService, UrlOpener* anOpener, QObject* parent)
    : QObject(parent), service(aService), opener(anOpener) {}

LinkOpener::~LinkOpener() = default;

// Counts the probe requests still parented here, including ended ones whose deferred deletion has
// not yet run.
int LinkOpener::probesRunning() const { return findChildren<DownloadRequest*>().size(); }

void LinkOpener::openLink(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("file")) {
        if (QFileInfo(url.toLocalFile()).isDir())
            openWithSystem(url);
        else
            qDebug() << "refused url" << url.toString();
        return;
    }
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        qDebug() << "refused url" << url.scheme();
        return;
    }
    DownloadRequest* request = service ? service->download(url, 0) : nullptr;
    if (!request) {
        qDebug() << "refused url" << url.toString();
        return;
    }
    request->setParent(this);
    auto finished = [this, request] {
        const QUrl reached(request->url());
        // Disconnecting first keeps the other of the two connected signals from running this a
        // second time for the same request.
        request->disconnect(this);
        request->close();
        request->deleteLater();
        openWithSystem(reached);
    };
    connect(request, &DownloadRequest::downloadComplete, this, finished);
    connect(request, &DownloadRequest::downloadError, this, finished);
}

void LinkOpener::openWithSystem(const QUrl& url) {
    qDebug() << "open url" << url.toString();
    if (opener)
        opener->open(url);
    emit linkOpened(url);
}
