/*
 * Decides once, under a lock file, whether this process listens or is a client. A client sends one
 * length-prefixed frame and waits for a one-byte acknowledgement. The listener accepts connections
 * and reads each frame without blocking. Each accepted socket gets a deadline timer and a done
 * flag. It is then acknowledged and disconnected, and its text is emitted as messageReceived.
 */
#include "LocalInstancePeer.h"

#include <QDataStream>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>
#include <QtEndian>

#include <unistd.h>

namespace {

const int ConnectTimeoutMs = 1000;
const int LockTimeoutMs = 10000;
// A peer that has not sent its whole message by then is dropped.
const int ReadTimeoutMs = 5000;
const char Ack = '\x06';

bool connectTo(QLocalSocket& socket, const QString& path, int timeoutMs) {
    socket.connectToServer(path);
    return socket.waitForConnected(timeoutMs);
}

} // namespace

LocalInstancePeer::LocalInstancePeer(const QString& appId, QObject* parent)
    : QObject(parent), path(socketPath(appId)) {}

LocalInstancePeer::~LocalInstancePeer() = default;

QString LocalInstancePeer::socketPath(const QString& appId) {
    // XDG_RUNTIME_DIR is per user when set; the user id in the name keeps users apart in a shared
    // temporary folder.
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty() || !QDir(folder).exists())
        folder = QDir::tempPath();
    return folder + QLatin1Char('/') + appId + QLatin1Char('-') + QString::number(::getuid()) +
           QLatin1String(".socket");
}

bool LocalInstancePeer::isClient() {
    if (role != Role::Undecided)
        return role == Role::Client;

    // Connect-or-listen must be one step among starting instances.
    QLockFile lock(path + QLatin1String(".lock"));
    lock.setStaleLockTime(0); // a crashed holder is recognised by its dead process id
    if (!lock.tryLock(LockTimeoutMs)) {
        // Someone holds the lock that long: it is alive and deciding; it wins.
        role = Role::Client;
        return true;
    }
    // QLockFile unlocks in its destructor, so the lock stays held until this function returns. The
    // probe, the removal of a stale socket and the listen all happen while it is held.
    QLocalSocket probe;
    if (connectTo(probe, path, ConnectTimeoutMs)) {
        probe.abort();
        role = Role::Client;
        return true;
    }
    // Nobody accepts: any socket file there is stale.
    QLocalServer::removeServer(path);
    server = new QLocalServer(this);
    // UserAccessOption limits the socket to the user who runs the program.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        qWarning("Single instance: cannot listen on %s: %s", qPrintable(path),
                 qPrintable(server->errorString()));
    }
    connect(server, &QLocalServer::newConnection, this,
            &LocalInstancePeer::acceptConnectionsSlot);
    role = Role::Server;
    return false;
}

bool LocalInstancePeer::sendMessage(const QString& text, int timeoutMs) {
    if (!isClient())
        return false;
    QLocalSocket socket;
    if (!connectTo(socket, path, timeoutMs))
        return false;
    QByteArray body = text.toUtf8();
    if (body.size() > MaxMessageBytes)
        body.truncate(MaxMessageBytes);
    QByteArray frame(4, '\0');
    // Example: a 2-byte body makes the frame the four bytes 00 00 00 02 followed by those 2 bytes.
    qToBigEndian<quint32>(quint32(body.size()), frame.data());
    frame += body;
    socket.write(frame);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    if (!socket.waitForReadyRead(timeoutMs))
        return false;
    return socket.read(1) == QByteArray(1, Ack);
}

void LocalInstancePeer::acceptConnectionsSlot() {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
        socket->setParent(this);
        auto* deadline = new QTimer(socket);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, socket, &QLocalSocket::abort);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        deadline->start(ReadTimeoutMs);
        // Read at once too: the whole frame may already be buffered, and no further readyRead
        // would come for it.
        readFrom(socket);
    }
}

void LocalInstancePeer::readFrom(QLocalSocket* socket) {
    // Once a frame is answered, any later data on the socket is ignored.
    if (socket->property("done").toBool())
        return;
    if (socket->bytesAvailable() < 4)
        return;
    char header[4];
    // peek leaves the header in place, so a frame still arriving is parsed again from its start on
    // the next readyRead.
    socket->peek(header, 4);
    const quint32 size = qFromBigEndian<quint32>(header);
    // The declared length is checked before any wait for the body, so an oversized frame is
    // dropped as soon as its header arrives.
    if (size > quint32(MaxMessageBytes)) {
        socket->abort();
        return;
    }
    if (socket->bytesAvailable() < qint64(4 + size))
        return;
    socket->read(4);
    // With its length: the NUL characters that separate a start's arguments
    // must not end the text (QString::fromUtf8(QByteArray) stops at one).
    const QByteArray body = socket->read(size);
    const QString message = QString::fromUtf8(body.constData(), body.size());
    socket->setProperty("done", true);
    // The acknowledgement is written before the signal is emitted, so the sender's wait does not
    // depend on what the receivers do.
    socket->write(QByteArray(1, Ack));
    socket->disconnectFromServer();
    emit messageReceived(message);
}
