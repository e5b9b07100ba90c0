#pragma once

#include <QWebPage>

// The page of the main window: turns each console message of the page's
// scripts into one line "hh:mm:ss "message" at line N : source".
class VelmoWebPage : public QWebPage {
    Q_OBJECT
public:
    using QWebPage::QWebPage;

    static QString consoleLine(const QString& message, int lineNumber, const QString& sourceId);

signals:
    void jsMessage(const QString& line);

protected:
    void javaScriptConsoleMessage(const QString& message, int lineNumber,
                                  const QString& sourceId) override;
};
