#pragma once

#include <QUrl>
#include <QtGlobal>

class DownloadRequest;

// Probes links before they are opened with the system. One process-wide
// service, made and deleted by the main window; GUI thread only.
class DownloadService {
public:
    virtual ~DownloadService();

    // A new request owned by the caller, or null for an empty or invalid URL
    // or one that is not http or https. The second argument is unused.
    virtual DownloadRequest* download(const QUrl& url, qint64 unused) = 0;

    static DownloadService* service;
};
