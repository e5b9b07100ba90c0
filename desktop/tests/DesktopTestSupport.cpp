/*
 * Implements the test helpers. waitUntil keeps the Qt event loop running, including deferred
 * deletes, until a condition holds or time runs out. RecordingHttpServer collects request heads in
 * a buffer kept on each socket, records the method and path of each, and answers from its route
 * table. ProgramHome and startProgram build a separate environment and start the program through a
 * shell that merges standard error into the output. The remaining functions read and write files
 * and run shell commands.
 */
#include "DesktopTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTcpSocket>
#include <QThread>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

extern char** environ;

namespace desktop_test {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // Past the limit, the condition is checked once more, so an outcome reached during the
        // last pass still counts.
        if (timer.elapsed() > limit.count())
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents does not deliver deleteLater requests, so they are sent here; otherwise
        // objects deleted that way would outlive the wait.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2); // yields between event passes; not a wait for an outcome
    }
    return true;
}

RecordingHttpServer::RecordingHttpServer() {
    // Port 0 lets the system pick a free port, which port() then reports.
    server.listen(QHostAddress::LocalHost, 0);
    connect(&server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            // Parenting ties each socket's lifetime to the server object. A socket that
            // disconnects deletes itself later.
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

QString RecordingHttpServer::url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

void RecordingHttpServer::serve(QTcpSocket* socket) {
    // Bytes that do not yet form a complete head are kept on the socket, as a property, between
    // readyRead calls.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    // Once the buffered bytes pass 64 KiB, the connection is dropped, which bounds memory for a
    // client that never ends its head.
    if (buffer.size() > 64 * 1024) {
        socket->abort();
        return;
    }
    // Each pass handles one head that ends in a blank line. A partial head stays in the buffer for
    // the next read.
    for (;;) {
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            break;
        // The request line is the text up to the first CRLF. For example, "GET /hop HTTP/1.1"
        // splits into method, path and version.
        const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
        buffer.remove(0, end + 4);
        if (requestLine.size() < 2) {
            socket->abort();
            return;
        }
        const QString method = QString::fromLatin1(requestLine[0]);
        const QString path = QString::fromLatin1(requestLine[1]);
        requests << method + QLatin1Char(' ') + path;
        // A path with no route gets a 404 with no Location or Set-Cookie header.
        const Answer answer = routes.value(path, Answer{404, {}, {}, false});
        // A silent route is recorded but never answered, which leaves the client to wait for its
        // own time-out.
        if (answer.silent)
            continue;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\n";
        // Content-Length is always 4, the size of "body". A HEAD answer announces that length but
        // sends no body.
        const QByteArray body = method == QLatin1String("HEAD") ? QByteArray() : "body";
        if (!answer.location.isEmpty())
            head += "Location: " + answer.location + "\r\n";
        for (const QByteArray& cookie : answer.setCookies)
            head += "Set-Cookie: " + cookie + "\r\n";
        head += "Content-Length: 4\r\n\r\n";
        socket->write(head + body);
    }
    socket->setProperty("buffer", buffer);
}

ProgramHome::ProgramHome() {
    QDir().mkpath(QString::fromStdString(home()));
    QDir().mkpath(QString::fromStdString(binDir()));
    // The runtime folder is then restricted to its owner, mode 0700.
    QDir().mkpath(QString::fromStdString(runtimeDir()));
    ::chmod(runtimeDir().c_str(), 0700);
}

std::string ProgramHome::home() const { return dir.path() + "home"; }

// Copies the current environment, except the overridden names and QTWEBKIT_PLUGIN_PATH, then
// appends the overrides. PATH puts binDir first, so commands there are found before system ones;
// /usr/bin:/bin is used when PATH is unset.
std::vector<std::string> ProgramHome::environment() const {
    const std::map<std::string, std::string> overrides = {
        {"HOME", home()},
        {"XDG_DATA_HOME", dataHome()},
        {"XDG_CONFIG_HOME", configHome()},
        {"XDG_CACHE_HOME", home() + "/.cache"},
        {"XDG_RUNTIME_DIR", runtimeDir()},
        {"VELMO3_LOG_CONSOLE", "1"}, // the tests read the page's console lines
        {"PATH", binDir() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
    };
    std::vector<std::string> result;
    for (char** variable = environ; *variable; ++variable) {
        const std::string text(*variable);
        // A variable without "=" gives npos here, so its whole text is taken as the name.
        const std::string name = text.substr(0, text.find('='));
        if (!overrides.count(name) && name != "QTWEBKIT_PLUGIN_PATH")
            result.push_back(text);
    }
    for (const auto& [name, value] : overrides)
        result.push_back(name + "=" + value);
    return result;
}

std::unique_ptr<ChildProcess> startProgram(const ProgramHome& home,
                                           const std::vector<std::string>& arguments) {
    // The shell redirects standard error to standard output, then execs the binary ($0) with the
    // arguments ($@). Because of exec, the child process is the program itself, and a single
    // stream carries both outputs.
    std::vector<std::string> words = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", VELMO3_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(words, home.environment());
}

bool readUntil(ChildProcess& child, const std::string& text, std::string& seen,
               std::chrono::milliseconds limit) {
    // One deadline covers all the lines read, not each line separately.
    const auto deadline = ChildProcess::Clock::now() + limit;
    std::string line;
    while (child.readLine(line, deadline)) {
        seen += line + "\n";
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

std::string readFile(const std::string& path) {
    // A missing file gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text, bool executable) {
    // Missing parent folders are created first.
    QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    if (executable)
        ::chmod(path.c_str(), 0755);
}

bool fileExists(const std::string& path) { return QFileInfo::exists(QString::fromStdString(path)); }

std::string commandOutput(const std::string& commandLine) {
    std::string output;
    // When popen fails, the output is empty; the command's exit status is never returned.
    if (FILE* pipe = ::popen(commandLine.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

bool pluginBuilt() {
    const QString file = QStringLiteral(VELMO_PLUGIN_FILE);
    // An empty path counts as not built.
    return !file.isEmpty() && QFileInfo::exists(file);
}

} // namespace desktop_test
