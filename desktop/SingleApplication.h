#pragma once

#include <QApplication>
#include <QPointer>
#include <QString>
#include <QWidget>

class LocalInstancePeer;

// A QApplication that knows whether another instance of the same id runs for
// this user and passes text to it. The application relays the peer's
// messages as its own signal from construction on; the activation window,
// once set, is un-minimised, raised and activated after each message (it is
// not shown when hidden: showing belongs to whatever the message asks).
class SingleApplication : public QApplication {
    Q_OBJECT
public:
    SingleApplication(const QString& appId, int& argc, char** argv);
    ~SingleApplication() override;

    bool isRunning();
    bool sendMessage(const QString& message, int timeoutMs = 5000);

    void setActivationWindow(QWidget* window, bool activateOnMessage = true);
    QWidget* activationWindow() const { return activation; }

public slots:
    void activateWindow();

signals:
    void messageReceived(const QString& message);

private:
    LocalInstancePeer* peer;
    QPointer<QWidget> activation;
};
