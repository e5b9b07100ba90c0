/*
 * Runs the single-instance application. The constructor fixes the names, the working directory and
 * the arguments, leaving out the program path. start() then takes one of two paths: it forwards
 * the arguments to the running instance and ends the event loop, or it registers for magnet links
 * and makes the main window, which is wired to receive later messages. File-open events become
 * messages too, and exceptions thrown from event handlers are logged instead of leaving the loop.
 */
#include "Velmo3Application.h"

#include "LaunchMessage.h"
#include "MagnetHandlerRegistration.h"
#include "Velmo3MainWindow.h"

#include <QDebug>
#include <QDir>
#include <QFileOpenEvent>

#include <exception>

Velmo3Application::Velmo3Application(int& argc, char** argv)
    : SingleApplication(QStringLiteral("Velmo"), argc, argv) {
    setApplicationName(QStringLiteral("Velmo"));
    setOrganizationName(QStringLiteral("Ostrel"));
    QDir::setCurrent(applicationDirPath());
    // mid(1) drops the program path, so a start with no arguments hands on an empty list.
    arguments = QApplication::arguments().mid(1);
}

Velmo3Application::~Velmo3Application() { destroyWindow(); }

void Velmo3Application::destroyWindow() {
    delete window;
    window = nullptr;
}

void Velmo3Application::start() {
    if (isRunning()) {
        sendMessage(LaunchMessage::fromArguments(arguments), 5000);
        qDebug() << "Already runned";
        // Nothing else of this instance runs: the event loop ends with -1.
        QCoreApplication::exit(-1);
        return;
    }
    qDebug() << "Velmo3Application::registerMagnetLinks()";
    MagnetHandlerRegistration::registerProgram(applicationFilePath());

    window = new Velmo3MainWindow(arguments);
    setActivationWindow(window, true);
    connect(this, &SingleApplication::messageReceived, window,
            &Velmo3MainWindow::messageReceivedSlot);
    setQuitOnLastWindowClosed(true);
}

bool Velmo3Application::event(QEvent* event) {
    if (event->type() == QEvent::FileOpen) {
        // A URL the system opens takes the same signal as a later start's message, so the window
        // handles both in messageReceivedSlot.
        emit messageReceived(static_cast<QFileOpenEvent*>(event)->url().toString());
        return true;
    }
    return SingleApplication::event(event);
}

bool Velmo3Application::notify(QObject* receiver, QEvent* event) {
    try {
        return SingleApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        qWarning() << "Qt has caught an exception thrown from an event handler:" << e.what();
    } catch (...) {
        qWarning() << "Qt has caught an exception thrown from an event handler: unknown wxception type";
    }
    // An event whose handler threw counts as not handled.
    return false;
}
