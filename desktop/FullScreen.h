#pragma once

#include <QObject>

// The object the page knows as __fullScreen: the page's requestFullScreen()
// and cancelFullScreen() end here and switch the whole window.
class FullScreen : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void fullScreenRequested();
    void cancelFullScreenRequested();

public slots:
    void setFullScreen(bool on);
};
