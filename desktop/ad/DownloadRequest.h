#pragma once

#include <QIODevice>
#include <QNetworkReply>
#include <QObject>
#include <QString>

// One link probe: a HEAD request whose redirects are followed with GET until
// an answer that is not a redirect, an error, the hop limit or the time-out.
class DownloadRequest : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual bool isComplete() const = 0;
    virtual QNetworkReply::NetworkError error() const = 0;
    virtual QString errorString() const = 0;
    virtual void setTag(int tag) = 0;
    virtual int tag() const = 0;
    virtual QIODevice* contentStream() = 0;
    virtual QString contentName() const = 0;
    // The last URL requested: the final one once the chain has ended.
    virtual QString url() const = 0;
    virtual void close() = 0;

signals:
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void downloadComplete();
    void downloadError();
};
