#pragma once

// Hands each line of standard input to a handler on the GUI thread, without
// ever blocking it; the end of input quits the application. Shared by the
// QtWebKit probe programs that tests and benchmarks drive through a pipe.

#include <functional>
#include <string>

#include <QApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <unistd.h>

class StdinCommandReader : public QObject {
public:
    explicit StdinCommandReader(std::function<void(const QString&)> aHandler)
        : handler(std::move(aHandler)), notifier(STDIN_FILENO, QSocketNotifier::Read) {
        connect(&notifier, &QSocketNotifier::activated, this, [this] { readInput(); });
    }

private:
    void readInput() {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n <= 0) {
            notifier.setEnabled(false);
            QApplication::quit();
            return;
        }
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            handler(QString::fromStdString(line));
        }
    }

    std::function<void(const QString&)> handler;
    QSocketNotifier notifier;
    std::string pending;
};
