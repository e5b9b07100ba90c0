#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWebElement>

#include <deque>
#include <functional>

class QWebPage;
class QWidget;

// Lets the page open something outside the program (the system browser)
// only for the link the user has just acted on, as the window system
// delivers the action to the view: the link under the pointer where a mouse
// button was released (in the page or in any of its frames), or the link
// that Enter or Space follows from the focused element (the focused link,
// or the link around a focused button). Each action allows one opening of
// that link within ActionLifetimeMs, and never more than
// MaxOpeningsPerSecond openings happen in any second. An action anywhere
// else allows nothing, and what the page's scripts (or a frame's) do on
// their own never counts as an action.
//
// GUI thread only.
class UserClickGate : public QObject {
    Q_OBJECT
public:
    static constexpr int ActionLifetimeMs = 1000;
    static constexpr int MaxOpeningsPerSecond = 2;

    // Milliseconds on a steady clock.
    using Clock = std::function<qint64()>;

    // Watches the user's actions on watched, the widget that shows page.
    UserClickGate(QWidget* watched, QWebPage* page, QObject* parent = nullptr);
    // With a clock of the caller's (tests).
    UserClickGate(QWidget* watched, QWebPage* page, Clock clock, QObject* parent = nullptr);

    // True, once per action, when url may open now: it is the link of the
    // user's last action.
    bool take(const QUrl& url);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The link the user acted on: the element, and its address then. The
    // element's own click handler may still change its address (the page
    // does for the download folder and the pre-roll's click-through); the
    // address it has when it is followed counts as well.
    struct Action {
        qint64 at = -1; // ms on clock; -1: no action waiting
        QWebElement link;
        QUrl url;
    };

    bool isActedOn(const QUrl& url) const;
    void noteAction(const QWebElement& link, const QUrl& url);

    QPointer<QWebPage> page;
    QElapsedTimer elapsed;
    Clock now;
    Action action;
    std::deque<qint64> openings;
};
