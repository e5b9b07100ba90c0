/*
 * Creates the socket pair and installs the handlers in the constructor; reads pending bytes in the
 * notifier's slot; restores default handling before closing in the destructor.
 */
#include "QuitSignalWatcher.h"

#include <QSocketNotifier>

#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// Static because the signal handler is a plain function with no object to reach.
int QuitSignalWatcher::pipeFds[2] = {-1, -1};

QuitSignalWatcher::QuitSignalWatcher(QObject* parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeFds) != 0) {
        qWarning("Quit signals: no socket pair; SIGTERM ends the program without saving");
        return;
    }
    ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
    notifier = new QSocketNotifier(pipeFds[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &QuitSignalWatcher::readSignalSlot);

    struct sigaction action = {};
    action.sa_handler = &QuitSignalWatcher::handleSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted by the signal resume instead of failing.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

QuitSignalWatcher::~QuitSignalWatcher() {
    if (pipeFds[0] < 0)
        return;
    // Default handling is restored before the descriptors close, so no later signal writes to a
    // closed one.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    delete notifier;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

void QuitSignalWatcher::handleSignal(int number) {
    // Async-signal-safe only: one byte carrying the signal number.
    const unsigned char byte = static_cast<unsigned char>(number);
    if (pipeFds[0] >= 0) {
        // The end is non-blocking, so a full buffer drops this byte instead of stalling the
        // handler.
        const ssize_t ignored = ::write(pipeFds[0], &byte, 1);
        (void)ignored;
    }
}

void QuitSignalWatcher::readSignalSlot() {
    unsigned char byte = 0;
    int last = 0;
    // Drains every pending byte until the non-blocking read fails on an empty buffer; only the
    // last signal is reported.
    while (::read(pipeFds[1], &byte, 1) == 1)
        last = byte;
    if (last != 0)
        emit quitRequested(last);
}
