// The single-instance layer: who is first, messages from later starts, a
// socket left behind by a crash, simultaneous first starts.

#include "LocalInstancePeer.h"

#include <QFile>
#include <QLocalSocket>
#include <QtEndian>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "DesktopTestSupport.h"

namespace desktop_test {
namespace {

// The process id plus a counter keeps ids distinct across tests in this process and across
// parallel test runs, so each test gets its own socket.
QString uniqueId() {
    static int counter = 0;
    return QStringLiteral("PeerTest%1-%2").arg(::getpid()).arg(++counter);
}

// Sends from another thread: the sender blocks until acknowledged, and the
// first instance answers from this thread's event loop.
struct LaterStart {
    // These are atomics because the sender thread writes them while the test thread polls them.
    std::atomic<bool> finished{false};
    std::atomic<bool> wasLater{false};
    std::atomic<bool> delivered{false};
    std::thread thread;

    // The peer is built on the worker thread. Meanwhile, the test thread keeps running events in
    // waitUntil, so the first instance can accept the connection and acknowledge.
    LaterStart(const QString& id, const QString& text) {
        thread = std::thread([this, id, text] {
            LocalInstancePeer peer(id);
            wasLater = peer.isClient();
            delivered = peer.sendMessage(text, 5000);
            finished = true;
        });
    }
    // Joins on destruction, so each loop pass waits for its sender thread to end.
    ~LaterStart() { thread.join(); }
};

TEST(LocalInstancePeer, FirstListensLaterStartsHandTheirTextOverInOrder) {
    const QString id = uniqueId();
    LocalInstancePeer first(id);
    // The first peer with a given id is the listener, not a client.
    ASSERT_FALSE(first.isClient());
    QStringList received;
    QObject::connect(&first, &LocalInstancePeer::messageReceived,
                     [&received](const QString& text) { received << text; });

    // The last one carries a start's arguments apart, NUL between them.
    const QStringList texts = {QString(), QStringLiteral("--show"),
                               QStringLiteral("magnet:?xt=urn:tree:tiger:AAAA&dn=Фильм 1&xl=7"),
                               QStringLiteral("--show") + QChar(QChar::Null) +
                                   QStringLiteral("magnet:?a") + QChar(QChar::Null) +
                                   QStringLiteral("magnet:?b")};
    // Senders go one at a time, each finished before the next starts, so the received order must
    // match texts. The texts include an empty one, non-Latin characters and NUL separators.
    for (const QString& text : texts) {
        LaterStart later(id, text);
        ASSERT_TRUE(waitUntil([&] { return later.finished.load(); }));
        EXPECT_TRUE(later.wasLater);
        EXPECT_TRUE(later.delivered) << text.toStdString();
    }
    // After all senders have ended, this waits until every message has also been signalled on this
    // side.
    ASSERT_TRUE(waitUntil([&] { return received.size() == texts.size(); }));
    EXPECT_EQ(received, texts);
}

TEST(LocalInstancePeer, SocketLeftByACrashedInstanceIsReplaced) {
    const QString id = uniqueId();
    const QByteArray path = QFile::encodeName(LocalInstancePeer::socketPath(id));
    // A bound socket whose process is gone: the file stays, nobody accepts.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, which comes from the zero-initialised address,
    // since only the path bytes are copied.
    ASSERT_LT(size_t(path.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.constData(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(fileExists(path.toStdString()));

    // The new peer has to notice that nobody answers on the left-over socket and take its place.
    LocalInstancePeer first(id);
    EXPECT_FALSE(first.isClient());
    LaterStart later(id, QStringLiteral("hello"));
    QString received;
    QObject::connect(&first, &LocalInstancePeer::messageReceived,
                     [&received](const QString& text) { received = text; });
    // Both the sender's end and the message's arrival are required.
    ASSERT_TRUE(waitUntil([&] { return later.finished && !received.isEmpty(); }));
    EXPECT_TRUE(later.wasLater);
    EXPECT_EQ(received, QStringLiteral("hello"));
}

TEST(LocalInstancePeer, BadSendersAreDroppedAndTheNextMessageStillArrives) {
    const QString id = uniqueId();
    LocalInstancePeer first(id);
    ASSERT_FALSE(first.isClient());
    QStringList received;
    QObject::connect(&first, &LocalInstancePeer::messageReceived,
                     [&received](const QString& text) { received << text; });

    // One announces more than the limit, one sends half a header and stays.
    QLocalSocket oversized;
    // The header is a 4-byte big-endian length, and it announces one byte more than
    // MaxMessageBytes. The wait below expects the peer to close this connection.
    oversized.connectToServer(LocalInstancePeer::socketPath(id));
    ASSERT_TRUE(oversized.waitForConnected(5000));
    QByteArray header(4, '\0');
    qToBigEndian<quint32>(quint32(LocalInstancePeer::MaxMessageBytes + 1), header.data());
    oversized.write(header);
    oversized.flush();
    QLocalSocket stalled;
    stalled.connectToServer(LocalInstancePeer::socketPath(id));
    ASSERT_TRUE(stalled.waitForConnected(5000));
    // Sends two of the four header bytes and then nothing more, so this sender stays connected
    // mid-header.
    stalled.write("\0\0", 2);
    stalled.flush();
    ASSERT_TRUE(waitUntil([&] { return oversized.state() == QLocalSocket::UnconnectedState; }));

    // A well-formed message must still arrive, and it must be the only one received.
    LaterStart later(id, QStringLiteral("after"));
    ASSERT_TRUE(waitUntil([&] { return later.finished && !received.isEmpty(); }));
    EXPECT_EQ(received, QStringList{QStringLiteral("after")});
}

TEST(LocalInstancePeer, SimultaneousFirstStartsEndWithOneFirst) {
    const QString id = uniqueId();
    std::vector<std::unique_ptr<ChildProcess>> probes;
    // Six processes race to start first with the same id.
    for (int i = 0; i < 6; ++i)
        probes.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{INSTANCE_PROBE, id.toStdString()}));
    int firsts = 0;
    int laters = 0;
    // One deadline covers reading all six first lines.
    const auto deadline = ChildProcess::Clock::now() + WaitLimit;
    for (auto& probe : probes) {
        std::string line;
        ASSERT_TRUE(probe->readLine(line, deadline));
        // Each probe's first line says whether it became first or later; exactly one may be first.
        firsts += line == "first";
        laters += line == "later";
    }
    EXPECT_EQ(firsts, 1);
    EXPECT_EQ(laters, 5);
}

} // namespace
} // namespace desktop_test
