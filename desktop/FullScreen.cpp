/*
 * Logs the requested state, then emits the signal for on or off.
 */
#include "FullScreen.h"

#include <QDebug>

void FullScreen::setFullScreen(bool on) {
    qDebug() << (on ? "true" : "false");
    if (on)
        emit fullScreenRequested();
    else
        emit cancelFullScreenRequested();
}
