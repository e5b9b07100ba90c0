/*
 * Creates link probes. The constructor gives the network manager a cookie jar backed by a file and
 * turns off automatic redirects. download() returns null for an empty, invalid, non-web or
 * host-less URL. Otherwise it sends a HEAD request and wraps the reply in a DownloadRequestImpl
 * that keeps a pointer back to this service.
 */
#include "ad/DownloadServiceImpl.h"

#include "CookieJarImpl.h"
#include "Envar.h"
#include "ad/DownloadRequestImpl.h"

#include <QDebug>
#include <QNetworkRequest>

DownloadServiceImpl::DownloadServiceImpl(const QString& cookieFile) {
    networkManager.setCookieJar(new CookieJarImpl(cookieFile));
    // Redirects are followed hop by hop by the request itself.
    networkManager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

DownloadServiceImpl::~DownloadServiceImpl() = default;

QString DownloadServiceImpl::defaultCookieFile() {
    // When HOME is unset, the result starts at the root, "/.velmo3/cookies.ini", as the cookie
    // test checks.
    return Envar::get("HOME") + QLatin1String("/.velmo3/cookies.ini");
}

bool DownloadServiceImpl::isProbedScheme(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

DownloadRequest* DownloadServiceImpl::download(const QUrl& url, qint64) {
    if (url.isEmpty()) {
        qDebug() << "url empty";
        return nullptr;
    }
    // The host check also refuses an http or https URL that has no host.
    if (!url.isValid() || !isProbedScheme(url) || url.host().isEmpty()) {
        qDebug() << "url invalid";
        return nullptr;
    }
    // Only the first request of a chain is HEAD; the tests show each followed redirect being
    // requested with GET.
    QNetworkReply* reply = networkManager.head(QNetworkRequest(url));
    return new DownloadRequestImpl(reply, this);
}
