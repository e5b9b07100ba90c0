#include "VelmoWebPage.h"

#include <QTime>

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
