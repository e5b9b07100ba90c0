#pragma once

#include <QElapsedTimer>
#include <QObject>

#include <deque>
#include <functional>

class QWidget;

// Lets the page open something outside the program (the system browser)
// only right after the user acted on the view: a mouse button released on
// it or Enter or Space pressed there, as the window system delivers them.
// Each action allows one opening within ActionLifetimeMs; and never more
// than MaxOpeningsPerSecond openings in any second. What the page's scripts
// (or a frame's) do on their own never counts as an action.
//
// GUI thread only.
class UserClickGate : public QObject {
    Q_OBJECT
public:
    static constexpr int ActionLifetimeMs = 1000;
    static constexpr int MaxOpeningsPerSecond = 2;

    // Milliseconds on a steady clock.
    using Clock = std::function<qint64()>;

    UserClickGate(QWidget* watched, QObject* parent = nullptr);
    // With a clock of the caller's (tests).
    UserClickGate(QWidget* watched, Clock clock, QObject* parent = nullptr);

    // True, once, when an opening may go ahead now.
    bool take();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QElapsedTimer elapsed;
    Clock now;
    qint64 actionAt = -1; // ms on clock; -1: no action waiting
    std::deque<qint64> openings;
};
