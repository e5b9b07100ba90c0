#include "UserClickGate.h"

#include <QEvent>
#include <QKeyEvent>
#include <QWidget>

UserClickGate::UserClickGate(QWidget* watched, QObject* parent)
    : UserClickGate(watched, Clock(), parent) {}

UserClickGate::UserClickGate(QWidget* watched, Clock clock, QObject* parent)
    : QObject(parent), now(std::move(clock)) {
    if (!now) {
        elapsed.start();
        now = [this] { return elapsed.elapsed(); };
    }
    watched->installEventFilter(this);
}

bool UserClickGate::take() {
    const qint64 at = now();
    const bool acted = actionAt >= 0 && at - actionAt <= ActionLifetimeMs;
    actionAt = -1;
    while (!openings.empty() && at - openings.front() >= 1000)
        openings.pop_front();
    if (!acted || openings.size() >= static_cast<size_t>(MaxOpeningsPerSecond))
        return false;
    openings.push_back(at);
    return true;
}

// Runs before the view handles the event, so an action is noted before
// WebKit follows the link it activates.
bool UserClickGate::eventFilter(QObject*, QEvent* event) {
    if (!event->spontaneous())
        return false;
    bool action = event->type() == QEvent::MouseButtonRelease;
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        action = key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
    }
    if (action)
        actionAt = now();
    return false;
}
