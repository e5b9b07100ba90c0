#pragma once

#include "ad/DownloadRequest.h"

#include <QTimer>

class DownloadServiceImpl;

// Follows one link's redirect chain on the GUI thread. Bounded: at most the
// service's number of redirects and its time-out for the whole chain; either
// bound ends the chain with downloadError(), and url() then names the last URL
// requested. A redirect to anything but http or https is not followed.
class DownloadRequestImpl : public DownloadRequest {
    Q_OBJECT
public:
    DownloadRequestImpl(QNetworkReply* reply, DownloadServiceImpl* service);
    ~DownloadRequestImpl() override;

    bool isComplete() const override;
    QNetworkReply::NetworkError error() const override;
    QString errorString() const override;
    void setTag(int tag) override { tagValue = tag; }
    int tag() const override { return tagValue; }
    QIODevice* contentStream() override;
    QString contentName() const override { return name; }
    QString url() const override { return reachedUrl; }
    void close() override;

private slots:
    void internalDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void internalFinished();
    void internalError(QNetworkReply::NetworkError code);
    void metaDataChanged();
    void timeoutSlot();

private:
    void watch(QNetworkReply* newReply);
    void redirectTo(const QUrl& target);
    void finish(bool ok);

    QNetworkReply* reply;
    DownloadServiceImpl* service;
    int tagValue = 0;
    bool redirecting = false;
    bool ended = false;
    int hops = 0;
    QString name;
    QString reachedUrl;
    QTimer deadline;
};
