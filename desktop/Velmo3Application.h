#pragma once

#include "SingleApplication.h"

#include <QStringList>

class Velmo3MainWindow;

// The desktop program's application: one instance per user. A later start
// hands its arguments to the running instance and ends; the first one
// registers itself for magnet links and makes the main window once the event
// loop runs. GUI thread only.
class Velmo3Application : public SingleApplication {
    Q_OBJECT
public:
    Velmo3Application(int& argc, char** argv);
    ~Velmo3Application() override;

    Velmo3MainWindow* mainWindow() const { return window; }
    // Destroys the main window (saving the page's storage and the cookies);
    // main() calls it once the event loop has ended.
    void destroyWindow();

    bool notify(QObject* receiver, QEvent* event) override;

public slots:
    void start();

protected:
    bool event(QEvent* event) override;

private:
    Velmo3MainWindow* window = nullptr;
    QStringList arguments;
};
