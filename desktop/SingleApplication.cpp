/*
 * Passes isRunning and sendMessage on to a LocalInstancePeer it owns and relays the peer's
 * messages. When asked to, it brings the activation window forward after each message.
 */
#include "SingleApplication.h"

#include "LocalInstancePeer.h"

#include <QWidget>

SingleApplication::SingleApplication(const QString& appId, int& argc, char** argv)
    : QApplication(argc, argv), peer(new LocalInstancePeer(appId, this)) {
    connect(peer, &LocalInstancePeer::messageReceived, this, &SingleApplication::messageReceived);
}

SingleApplication::~SingleApplication() = default;

bool SingleApplication::isRunning() { return peer->isClient(); }

bool SingleApplication::sendMessage(const QString& message, int timeoutMs) {
    return peer->sendMessage(message, timeoutMs);
}

void SingleApplication::setActivationWindow(QWidget* window, bool activateOnMessage) {
    activation = window;
    // Connected after the relay above, so the receivers of messageReceived
    // run before the window comes forward.
    disconnect(peer, &LocalInstancePeer::messageReceived, this, &SingleApplication::activateWindow);
    // The disconnect above runs first, so repeated calls never connect this slot twice.
    if (activateOnMessage)
        connect(peer, &LocalInstancePeer::messageReceived, this,
                &SingleApplication::activateWindow);
}

void SingleApplication::activateWindow() {
    // The QPointer reads null once the window has been destroyed.
    if (!activation)
        return;
    // Only the minimised bit is cleared, so a maximised or full-screen state is kept.
    activation->setWindowState(activation->windowState() & ~Qt::WindowMinimized);
    activation->raise();
    activation->activateWindow();
}
