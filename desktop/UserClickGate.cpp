#include "UserClickGate.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWebFrame>
#include <QWebHitTestResult>
#include <QWebPage>
#include <QWidget>

namespace {

bool isLink(const QWebElement& element) {
    const QString tag = element.tagName();
    return (tag.compare(QLatin1String("a"), Qt::CaseInsensitive) == 0 ||
            tag.compare(QLatin1String("area"), Qt::CaseInsensitive) == 0) &&
           element.hasAttribute(QStringLiteral("href"));
}

QWebElement enclosingLink(QWebElement element) {
    while (!element.isNull() && !isLink(element))
        element = element.parent();
    return element;
}

// The address the link has now, as WebKit completes it against its
// document.
QUrl addressOf(const QWebElement& link) {
    QWebFrame* frame = link.webFrame();
    if (link.isNull() || !frame)
        return QUrl();
    return frame->baseUrl().resolved(QUrl(link.attribute(QStringLiteral("href")).trimmed()));
}

// The link a key follows, as WebKit has it: Enter follows the focused link
// (Space on it only scrolls); Enter or Space on an element inside a link (a
// button) clicks that element, and the click follows the link around it.
// Keys go to the focused element of the focused frame (a child frame the
// user clicked or tabbed into). Found through the DOM, not by asking a
// script: a frame's script could answer in the page's place, and would run
// here inside the event filter.
QWebElement linkFollowedByKey(QWebPage* page, int key) {
    QWebFrame* frame = page->currentFrame();
    if (!frame)
        return QWebElement();
    const QWebElementCollection candidates =
        frame->findAllElements(QStringLiteral("a[href], area[href], a[href] *"));
    for (const QWebElement& focused : candidates) {
        if (!focused.hasFocus())
            continue;
        if (isLink(focused))
            return key == Qt::Key_Space ? QWebElement() : focused;
        return enclosingLink(focused.parent());
    }
    return QWebElement();
}

} // namespace

UserClickGate::UserClickGate(QWidget* watched, QWebPage* aPage, QObject* parent)
    : UserClickGate(watched, aPage, Clock(), parent) {}

UserClickGate::UserClickGate(QWidget* watched, QWebPage* aPage, Clock clock, QObject* parent)
    : QObject(parent), page(aPage), now(std::move(clock)) {
    if (!now) {
        elapsed.start();
        now = [this] { return elapsed.elapsed(); };
    }
    watched->installEventFilter(this);
}

bool UserClickGate::take(const QUrl& url) {
    const qint64 at = now();
    // Another link (a script's click while the user's is on its way) leaves
    // the user's action for the link it was on.
    if (action.at < 0 || at - action.at > ActionLifetimeMs || !isActedOn(url))
        return false;
    action = Action();
    while (!openings.empty() && at - openings.front() >= 1000)
        openings.pop_front();
    if (openings.size() >= static_cast<size_t>(MaxOpeningsPerSecond))
        return false;
    openings.push_back(at);
    return true;
}

bool UserClickGate::isActedOn(const QUrl& url) const {
    if (action.link.isNull() || !url.isValid())
        return false;
    return url == action.url || url == addressOf(action.link);
}

void UserClickGate::noteAction(const QWebElement& link, const QUrl& url) {
    action.at = now();
    action.link = link;
    action.url = url;
}

// Runs before the view handles the event, so the action is noted before
// WebKit follows the link it activates. Every action replaces the one
// before: one on no link allows nothing.
bool UserClickGate::eventFilter(QObject*, QEvent* event) {
    if (!event->spontaneous())
        return false;
    if (event->type() == QEvent::MouseButtonRelease) {
        QWebHitTestResult hit;
        // The main frame's hit test goes into child frames: a link inside a
        // frame is found with that frame's element and address.
        if (page)
            hit = page->mainFrame()->hitTestContent(static_cast<QMouseEvent*>(event)->pos());
        noteAction(hit.linkElement(), hit.linkUrl());
    } else if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Space)
            return false;
        const QWebElement link = page ? linkFollowedByKey(page, key) : QWebElement();
        noteAction(link, addressOf(link));
    }
    return false;
}
