#pragma once

#include <QRect>
#include <QSize>

// Where the main window first appears: four fifths of the screen's
// available area in each direction, no larger than MaximumSize, never below
// the window's minimum, centred on that area.
class FirstWindowGeometry {
public:
    static const QSize MaximumSize;

    static QRect forScreen(const QSize& minimum, const QRect& available);
};
