#include "VelmoWebPage.h"

#include <QDebug>
#include <QNetworkRequest>
#include <QTime>
#include <QWebFrame>

VelmoWebPage::VelmoWebPage(const QUrl& anOwnPage, QObject* parent)
    : QWebPage(parent), ownPage(anOwnPage) {}

QString VelmoWebPage::consoleLine(const QString& message, int lineNumber,
                                  const QString& sourceId) {
    return QStringLiteral("%1 \"%2\" at line %3 : %4")
        .arg(QTime::currentTime().toString(QStringLiteral("hh:mm:ss")), message,
             QString::number(lineNumber), sourceId);
}

void VelmoWebPage::javaScriptConsoleMessage(const QString& message, int lineNumber,
                                            const QString& sourceId) {
    emit jsMessage(consoleLine(message, lineNumber, sourceId));
}

bool VelmoWebPage::isOwnPage(const QUrl& url) const {
    return url.adjusted(QUrl::RemoveFragment) == ownPage;
}

bool VelmoWebPage::showsOwnPage() const {
    return isOwnPage(mainFrame()->url());
}

// GUI thread, before WebKit starts any load. Links are delegated here for
// every frame (the base class would do the same for DelegateAllLinks);
// whether the user really clicked is the window's to judge.
bool VelmoWebPage::acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request,
                                           NavigationType type) {
    if (type == NavigationTypeLinkClicked) {
        emit linkClicked(request.url());
        return false;
    }
    if (!frame) {
        qDebug() << "refused a new window";
        return false;
    }
    if (frame != mainFrame())
        return true;
    if (isOwnPage(request.url()))
        return true;
    // The address may come from the network: the scheme says enough.
    qDebug() << "refused to leave the page for" << request.url().scheme();
    return false;
}
