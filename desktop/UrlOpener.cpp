/*
 * Looks up xdg-open on PATH at each call and starts it detached with the URL.
 */
#include "UrlOpener.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

UrlOpener::~UrlOpener() = default;

bool XdgUrlOpener::open(const QUrl& url) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (program.isEmpty()) {
        qWarning("Cannot open links: xdg-open is not installed");
        return false;
    }
    const QString argument =
        url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded);
    return QProcess::startDetached(program, QStringList() << argument);
}
