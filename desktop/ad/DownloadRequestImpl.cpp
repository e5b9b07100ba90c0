/*
 * Probes a link by following its replies through redirects. The constructor starts one deadline of
 * the service's timeoutMs and watches the first reply. metaDataChanged marks a 3xx answer as a
 * redirect and ends the probe on any other HTTP status. internalFinished replaces a redirect's
 * reply with a GET of its resolved target, and errors or the deadline end the probe as failed.
 * finish() emits only one of downloadComplete or downloadError, however many of these paths fire.
 */
#include "ad/DownloadRequestImpl.h"

#include "ad/DownloadServiceImpl.h"

#include <QDebug>
#include <QFileInfo>
#include <QNetworkRequest>

DownloadRequestImpl::DownloadRequestImpl(QNetworkReply* aReply, DownloadServiceImpl* aService)
    : reply(aReply), service(aService), reachedUrl(aReply->url().toString()) {
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, this, &DownloadRequestImpl::timeoutSlot);
    // The deadline covers the whole chain, not each hop: redirectTo never restarts it.
    deadline.start(service->timeoutMs);
    watch(reply);
}

DownloadRequestImpl::~DownloadRequestImpl() { close(); }

void DownloadRequestImpl::watch(QNetworkReply* newReply) {
    connect(newReply, &QNetworkReply::metaDataChanged, this,
            &DownloadRequestImpl::metaDataChanged);
    connect(newReply, &QNetworkReply::downloadProgress, this,
            &DownloadRequestImpl::internalDownloadProgress);
    connect(newReply, &QNetworkReply::finished, this, &DownloadRequestImpl::internalFinished);
    connect(newReply, &QNetworkReply::errorOccurred, this, &DownloadRequestImpl::internalError);
}

bool DownloadRequestImpl::isComplete() const { return reply && reply->isFinished(); }

QNetworkReply::NetworkError DownloadRequestImpl::error() const {
    return reply ? reply->error() : QNetworkReply::OperationCanceledError;
}

QString DownloadRequestImpl::errorString() const {
    return reply ? reply->errorString() : QString();
}

// There is no stream while a redirect's reply is current, because its body is not the content.
QIODevice* DownloadRequestImpl::contentStream() { return redirecting ? nullptr : reply; }

void DownloadRequestImpl::close() {
    deadline.stop();
    if (!reply)
        return;
    // Disconnecting before abort keeps the finished and error signals that abort raises from
    // reaching the slots.
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
    reply = nullptr;
}

void DownloadRequestImpl::metaDataChanged() {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    bool ok = false;
    const int code = status.toInt(&ok);
    // A reply without an HTTP status leaves ok false, so nothing ends here and internalFinished
    // decides.
    if (ok && code >= 300 && code <= 399)
        redirecting = true;
    // The name is taken again on every hop, so it ends as the last segment of the final URL's
    // path.
    name = QFileInfo(reply->url().path()).fileName();
    if (ok && !redirecting) {
        // The final answer's headers are all a probe needs: a GET of a large
        // file is not read to its end.
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        // code < 400: a 200 completes, while a 404 or a 500 fails.
        finish(code < 400);
    }
}

void DownloadRequestImpl::internalDownloadProgress(qint64 received, qint64 total) {
    if (!redirecting)
        emit downloadProgress(received, total);
}

void DownloadRequestImpl::internalError(QNetworkReply::NetworkError) {
    // The disconnect stops the finished signal that follows an error from running
    // internalFinished.
    disconnect(reply, nullptr, this, nullptr);
    finish(false);
}

void DownloadRequestImpl::internalFinished() {
    disconnect(reply, nullptr, this, nullptr);
    if (reply->error() != QNetworkReply::NoError) {
        finish(false);
        return;
    }
    if (!redirecting) {
        finish(true);
        return;
    }
    // resolved() turns a relative Location such as /file.zip into an absolute address against the
    // reply's URL.
    const QUrl target =
        reply->url().resolved(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
    // The check comes before redirectTo adds one, so the redirect that would take hops past
    // maxRedirects ends the probe as failed.
    if (hops >= service->maxRedirects) {
        qDebug() << "redirect limit reached at" << reachedUrl;
        finish(false);
        return;
    }
    if (!DownloadServiceImpl::isProbedScheme(target)) {
        // Only web addresses are followed; the chain ends at the last one.
        qDebug() << "redirect not followed to" << target.scheme();
        finish(false);
        return;
    }
    redirectTo(target);
}

void DownloadRequestImpl::redirectTo(const QUrl& target) {
    ++hops;
    reachedUrl = target.toString();
    // deleteLater rather than delete, because this runs inside the old reply's finished signal.
    reply->deleteLater();
    reply = service->manager()->get(QNetworkRequest(target));
    // redirecting is reset so that the new reply's status is judged afresh.
    redirecting = false;
    watch(reply);
}

void DownloadRequestImpl::timeoutSlot() {
    qDebug() << "link probe timed out at" << reachedUrl;
    if (reply) {
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
    }
    finish(false);
}

void DownloadRequestImpl::finish(bool ok) {
    // ended keeps the result to one signal, for example when the deadline fires after the probe
    // has already ended.
    if (ended)
        return;
    ended = true;
    deadline.stop();
    if (ok)
        emit downloadComplete();
    else
        emit downloadError();
}
