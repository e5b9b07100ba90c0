#pragma once

#include "ad/DownloadService.h"

#include <QNetworkAccessManager>
#include <QString>

// The service over its own network access manager, whose cookie jar is the
// persistent CookieJarImpl (the manager owns and, at the end, deletes it,
// which writes the cookie file).
class DownloadServiceImpl : public DownloadService {
public:
    // Cookies live in cookieFile; the default is HOME/.velmo3/cookies.ini.
    explicit DownloadServiceImpl(const QString& cookieFile = defaultCookieFile());
    ~DownloadServiceImpl() override;

    DownloadRequest* download(const QUrl& url, qint64 unused) override;

    QNetworkAccessManager* manager() { return &networkManager; }

    static QString defaultCookieFile();
    static bool isProbedScheme(const QUrl& url);

    // Bounds of one probe; tests shorten the time-out.
    int maxRedirects = 10;
    int timeoutMs = 10000;

private:
    QNetworkAccessManager networkManager;
};
