#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// One program instance per user and application id, over a local socket.
//
// The first instance listens on a per-user socket; a later one connects,
// sends its text and leaves. Deciding who is first happens under a lock file
// next to the socket, so two simultaneous first starts still end with one
// listener, and a socket file left behind by a crashed instance (nobody
// accepts on it) is removed under the same lock before listening.
//
// Messages are a 32-bit big-endian length and that many bytes of UTF-8
// (NUL characters included, see LaunchMessage),
// answered by one acknowledgement byte. Everything runs on the GUI thread;
// the server side reads without blocking and drops a connection that sends
// too much or stalls.
class LocalInstancePeer : public QObject {
    Q_OBJECT
public:
    explicit LocalInstancePeer(const QString& appId, QObject* parent = nullptr);
    ~LocalInstancePeer() override;

    // True when another instance already listens; decided once, at the first call.
    bool isClient();
    // Sends text to the running instance; false when it did not acknowledge in time.
    bool sendMessage(const QString& text, int timeoutMs);

    // The socket path for appId: under XDG_RUNTIME_DIR when set, else in the
    // temporary folder, with the user id in the name.
    static QString socketPath(const QString& appId);

    static constexpr int MaxMessageBytes = 1 << 20;

signals:
    void messageReceived(const QString& message);

private slots:
    void acceptConnectionsSlot();

private:
    void readFrom(QLocalSocket* socket);

    QString path;
    QLocalServer* server = nullptr;
    enum class Role { Undecided, Server, Client } role = Role::Undecided;
};
