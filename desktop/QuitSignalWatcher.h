#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into the program's normal quit on the GUI thread:
// the handler only writes one byte to a socket pair, whose reading end a
// notifier watches in the event loop. One per process.
class QuitSignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit QuitSignalWatcher(QObject* parent = nullptr);
    ~QuitSignalWatcher() override;

signals:
    void quitRequested(int signalNumber);

private slots:
    void readSignalSlot();

private:
    static void handleSignal(int number);

    static int pipeFds[2];
    QSocketNotifier* notifier = nullptr;
};
