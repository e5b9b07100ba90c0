#include "FirstWindowGeometry.h"

#include <QtGlobal>

// Wider lines only spread the lists out: the page has nothing to gain.
const QSize FirstWindowGeometry::MaximumSize(1280, 860);

namespace {

int side(int minimum, int available, int maximum) {
    return qMax(minimum, qMin(available * 4 / 5, maximum));
}

} // namespace

QRect FirstWindowGeometry::forScreen(const QSize& minimum, const QRect& available) {
    QRect window(QPoint(0, 0),
                 QSize(side(minimum.width(), available.width(), MaximumSize.width()),
                       side(minimum.height(), available.height(), MaximumSize.height())));
    window.moveCenter(available.center());
    // A screen smaller than the minimum: the window's top left stays on it.
    window.moveTopLeft(
        QPoint(qMax(window.left(), available.left()), qMax(window.top(), available.top())));
    return window;
}
