#include "PluginSearchPath.h"
#include "QuitSignalWatcher.h"
#include "Updater.h"
#include "Velmo3Application.h"

#include <QDebug>
#include <QTimer>

int main(int argc, char** argv) {
    // Process-wide: lives until the program ends.
    const std::unique_ptr<Updater> updater = Updater::create();
    updater->checkForUpdatesInBackground();

    PluginSearchPath::setUp(PluginSearchPath::executableDir());

    Velmo3Application app(argc, argv);
    qDebug() << "Plug-in folders:" << qgetenv("QTWEBKIT_PLUGIN_PATH");
    // SIGTERM and SIGINT take the same way out as the quit command: the loop
    // ends and the window is released in order below.
    QuitSignalWatcher quitSignals;
    QObject::connect(&quitSignals, &QuitSignalWatcher::quitRequested, &app,
                     &QCoreApplication::quit);
    QTimer::singleShot(0, &app, &Velmo3Application::start);

    const int status = app.exec();
    // Saves the page's local storage, ends the plug-in's instance and writes
    // the cookie file while the application still exists.
    app.destroyWindow();
    return status;
}
