#pragma once

// Helpers of the desktop program's tests: bounded waits that keep the Qt
// event loop running, a recording HTTP server on 127.0.0.1, and velmo3 as a
// child process with its own home and XDG folders.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTcpServer>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace desktop_test {

// Generous: an upper bound, never a pause. Under parallel builds and busy
// loops on every core, loading the page alone has taken over 20 s.
constexpr std::chrono::milliseconds WaitLimit(60000);

// Processes Qt events until done() holds or the time is up; returns done().
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = WaitLimit);

// An HTTP/1.1 server on 127.0.0.1 that answers each request from a route
// table and records the method and path of every request it got. GUI thread;
// requests are read up to a bounded size.
class RecordingHttpServer : public QObject {
    Q_OBJECT
public:
    struct Answer {
        int status = 200;
        QByteArray location;          // Location header when not empty
        QList<QByteArray> setCookies; // Set-Cookie headers
        bool silent = false;          // accept and never answer
    };

    RecordingHttpServer();
    quint16 port() const { return server.serverPort(); }
    QString url(const QString& path) const;
    void route(const QString& path, const Answer& answer) { routes[path] = answer; }
    // "METHOD /path" per request, in order.
    QStringList requests;

private:
    void serve(class QTcpSocket* socket);

    QTcpServer server;
    QMap<QString, Answer> routes;
};

// A folder tree for one run of the program: HOME, XDG_DATA_HOME,
// XDG_CONFIG_HOME, XDG_RUNTIME_DIR (its own single-instance socket) and a
// PATH whose first folder can hold stand-in commands.
struct ProgramHome {
    ProgramHome();
    TempDir dir;
    std::string home() const;
    std::string dataHome() const { return home() + "/.local/share"; }
    std::string configHome() const { return home() + "/.config"; }
    std::string runtimeDir() const { return dir.path() + "run"; }
    std::string binDir() const { return dir.path() + "bin"; }
    std::vector<std::string> environment() const;
};

// velmo3 with its standard error joined to the output that ChildProcess reads.
std::unique_ptr<ChildProcess> startProgram(const ProgramHome& home,
                                           const std::vector<std::string>& arguments);

// Reads lines until one contains text; every line read is appended to seen.
bool readUntil(ChildProcess& child, const std::string& text, std::string& seen,
               std::chrono::milliseconds limit = WaitLimit);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text, bool executable = false);
bool fileExists(const std::string& path);
// Runs a shell command line and returns its output (test tooling: xwininfo, import).
std::string commandOutput(const std::string& commandLine);

// Whether the program was built next to its plug-in (VelmoPlugin), so that
// end-to-end tests can reach the real engine.
bool pluginBuilt();

} // namespace desktop_test
