/*
 * Tests TCPBufferedSocket through RecordingClient and its RecordingConnection objects. A server
 * listens on loopback, and the test plays each peer with a blocking socket. The tests check how
 * incoming bytes are split into commands, when a marked connection is deleted and with which
 * reason, the input cap, read chunk sizes, byte totals, priority levels and time-outs. The fixture
 * runs the Poller on a LoopRunner thread, so the test touches server or connection state only
 * inside runner.call or runner.waitFor. The pump tests drive the loop on the test thread with
 * pumpUntil instead, so an exception from a handler reaches the test.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <event2/bufferevent.h>
#include <gtest/gtest.h>

#include "netcore/NetTestSupport.h"
#include "netcore/TCPBufferedSocket.h"
#include "support/LoopRunner.h"

using namespace nettest;

namespace {

// A server client listening on loopback, driven by a loop on its own
// thread; the test plays the peer with blocking sockets.
class TCPBufferedSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Five levels make 0 to 4 valid; the priority test depends on 4 being taken and 5 being
        // refused.
        ASSERT_TRUE(poller.SetPriorityCount(5));
        // A port of 0 means listening failed.
        port = server.listen();
        ASSERT_NE(port, 0);
        // The runner starts only after the listener exists, so the first peer always finds it.
        runner.start();
    }
    // Members are destroyed in reverse order (runner, port, server, poller), so the loop thread is
    // stopped here while everything it uses is still alive.
    void TearDown() override { runner.stop(); }

    // Waits for the connection of the peer that connected as number `index`
    // (0-based) and returns it; null when it did not arrive.
    RecordingConnection* acceptedConnection(int index) {
        RecordingConnection* connection = nullptr;
        runner.waitFor([&] {
            // server.accepted counts the connections so far, and server.last is only the newest
            // one, so this finds the right connection only because each test connects its peers
            // one at a time.
            connection = server.accepted > index ? server.last : nullptr;
            return connection != nullptr;
        });
        return connection;
    }

    std::vector<std::string> commandsOf(RecordingConnection* connection) {
        std::vector<std::string> seen;
        // The commands are copied on the loop thread, so the test reads a snapshot and never the
        // live vector.
        runner.call([&] { seen = connection->commands; });
        return seen;
    }

    bool waitDeleted(size_t count) {
        // Deletions pile up across a test until someone clears them, so this waits for at least
        // `count` records, not exactly that many.
        return runner.waitFor([&] { return server.deleted.size() >= count; });
    }

    Deleted deletedAt(size_t index) {
        Deleted result;
        runner.call([&] { result = server.deleted.at(index); });
        return result;
    }

    // The Poller is declared first because server and runner both take it and must be destroyed
    // before it.
    Poller poller;
    RecordingClient server{&poller};
    uint16_t port = 0;
    LoopRunner runner{poller};
};

} // namespace

TEST_F(TCPBufferedSocketTest, StreamFedInEveryChunkSizeDispatchesEachCommandOnceInOrder) {
    // The "\n\n" gives an empty command, and "echo hi there" is the one command the server
    // answers.
    const std::string stream = "alpha 1\nbb 22\n\nc\necho hi there\nlast one\n";
    const std::vector<std::string> expected = {"alpha 1", "bb 22", "", "c", "echo hi there", "last one"};
    // Every chunk size from 1 up to the whole stream is tried, and each size opens a new peer. The
    // connection index is therefore chunk - 1, and after the close there are `chunk` deletion
    // records.
    for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        SCOPED_TRACE("chunk size " + std::to_string(chunk));
        BlockingPeer peer(port);
        ASSERT_TRUE(peer.connected);
        RecordingConnection* connection = acceptedConnection(static_cast<int>(chunk - 1));
        ASSERT_NE(connection, nullptr);
        for (size_t sent = 0; sent < stream.size(); sent += chunk) {
            std::string part = stream.substr(sent, chunk);
            ASSERT_TRUE(peer.send(part));
            // Each part is read before the next is sent, so the reads split
            // exactly where the chunks do.
            uint64_t total = sent + part.size();
            // getBytesRead is a running total, so reaching sent + part.size() means this part has
            // been read.
            ASSERT_TRUE(runner.waitFor([&] { return connection->getBytesRead() == total; }));
        }
        EXPECT_EQ(peer.readLine(), "echo hi there");
        EXPECT_EQ(commandsOf(connection), expected);
        peer.close();
        // Records from earlier chunk sizes are still in the list, so this chunk's record is the
        // one at chunk - 1.
        ASSERT_TRUE(waitDeleted(chunk));
        Deleted gone = deletedAt(chunk - 1);
        EXPECT_EQ(gone.reason, "Disconnect");
        EXPECT_EQ(gone.commands, expected);
    }
}

TEST_F(TCPBufferedSocketTest, CloseRequestSendsEveryQueuedByteThenEndOfFile) {
    // With over three million bytes, most of the reply is still queued when the close is
    // requested, so the bytes must drain before the end-of-file.
    const size_t size = 3 * 1000 * 1000 + 17;
    BlockingPeer peer(port);
    // The "send N" command makes the server reply with N pattern bytes and then mark the
    // connection with the reason "sent".
    ASSERT_TRUE(peer.send("send " + std::to_string(size) + "\n"));
    std::string received;
    // readToEnd returns only at end-of-file, so the byte count below proves that no queued byte
    // was lost to the close.
    ASSERT_TRUE(peer.readToEnd(received));
    EXPECT_EQ(received.size(), size);
    // EXPECT_TRUE on == keeps a failure from printing megabytes of payload.
    EXPECT_TRUE(received == patternBytes(size)) << "payload differs";
    ASSERT_TRUE(waitDeleted(1));
    EXPECT_EQ(deletedAt(0).reason, "sent");
}

TEST_F(TCPBufferedSocketTest, PeerResetWhileWeWriteStillDeletesTheMarkedConnection) {
    {
        BlockingPeer peer(port);
        ASSERT_TRUE(peer.send("send 20000000\n"));
        ASSERT_NE(acceptedConnection(0), nullptr);
        linger reset{1, 0}; // close with a reset, leaving the writer's data unread
        setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    ASSERT_TRUE(waitDeleted(1));
    // The reason given when the connection was marked is kept, even though the write then fails on
    // the reset.
    EXPECT_EQ(deletedAt(0).reason, "sent");
}

TEST_F(TCPBufferedSocketTest, MarkedConnectionGetsNoFurtherDispatch) {
    BlockingPeer peer(port);
    // The "close" command marks the connection, so "b" and "c", which arrive in the same read,
    // must not be dispatched.
    ASSERT_TRUE(peer.send("a\nclose\nb\nc\n"));
    std::string rest;
    EXPECT_TRUE(peer.readToEnd(rest));
    ASSERT_TRUE(waitDeleted(1));
    Deleted gone = deletedAt(0);
    EXPECT_EQ(gone.reason, "asked");
    EXPECT_EQ(gone.commands, (std::vector<std::string>{"a", "close"}));
}

TEST_F(TCPBufferedSocketTest, CloseWithNothingQueuedDeletesOnALaterPassNotInsideTheCaller) {
    BlockingPeer peer(port);
    RecordingConnection* connection = acceptedConnection(0);
    ASSERT_NE(connection, nullptr);
    bool stillThere = false;
    // Both calls happen in one loop callback. The connection must still exist when they return,
    // since it is deleted on a later pass.
    ASSERT_TRUE(runner.call([&] {
        connection->PrepareToDel("first");
        connection->PrepareToDel("second");
        stillThere = server.connectionCount() == 1 && server.deleted.empty();
    }));
    EXPECT_TRUE(stillThere);
    ASSERT_TRUE(waitDeleted(1));
    // The second PrepareToDel does not replace the first reason.
    EXPECT_EQ(deletedAt(0).reason, "first");
    std::string rest;
    EXPECT_TRUE(peer.readToEnd(rest));
    // Nothing was queued, so the peer sees end-of-file with no bytes.
    EXPECT_TRUE(rest.empty());
}

TEST_F(TCPBufferedSocketTest, EnableWriteWithNothingQueuedStillCallsReadyToWrite) {
    BlockingPeer peer(port);
    RecordingConnection* connection = acceptedConnection(0);
    ASSERT_NE(connection, nullptr);
    int before = 0;
    // Waiting for initialized keeps the count taken below from being mixed up with callbacks that
    // run while the connection is set up.
    ASSERT_TRUE(runner.waitFor([&] { return connection->initialized == 1; }));
    ASSERT_TRUE(runner.call([&] {
        before = connection->readyToWrite;
        // With an empty output buffer, only EnableWrite itself can cause the next readyToWrite
        // call.
        connection->EnableWrite();
    }));
    EXPECT_TRUE(runner.waitFor([&] { return connection->readyToWrite > before; }));
}

TEST_F(TCPBufferedSocketTest, UnparsedInputBeyondTheCapClosesTheConnection) {
    struct Case {
        const char* what;
        std::string input;
        // A cap of 0 leaves the connection on DEFAULT_MAX_INPUT.
        size_t cap;
        bool closed;
    };
    std::string manyLines;
    // These 40 lines come to 10*7 + 30*8 = 310 bytes, over the cap of 100 in total, but each line
    // is complete when it is read, so it is parsed and does not count.
    for (int i = 0; i < 40; ++i)
        manyLines += "line " + std::to_string(i) + "\n";
    const Case cases[] = {
        {"one long partial command", std::string(500, 'x'), 100, true},
        {"many whole commands beyond the cap", manyLines, 100, false},
        {"partial command at the cap", std::string(100, 'x'), 100, false},
        {"default cap", std::string(TCPBufferedSocket::DEFAULT_MAX_INPUT + 10, 'y'), 0, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cap is set before the peer connects, so the new connection gets it.
        runner.call([&] { server.maxInput = c.cap; });
        BlockingPeer peer(port);
        RecordingConnection* connection = acceptedConnection(index++);
        ASSERT_NE(connection, nullptr);
        ASSERT_TRUE(peer.send(c.input));
        if (c.closed) {
            std::string rest;
            EXPECT_TRUE(peer.readToEnd(rest));
            ASSERT_TRUE(waitDeleted(1));
            EXPECT_EQ(deletedAt(0).reason, TCPBufferedSocket::TOO_MUCH_INPUT);
            // Clearing the records lets every case wait for exactly one deletion at index 0.
            runner.call([&] { server.deleted.clear(); });
        } else {
            uint64_t total = c.input.size();
            ASSERT_TRUE(runner.waitFor([&] { return connection->getBytesRead() == total; }));
            bool open = false;
            runner.call([&] { open = server.deleted.empty() && !connection->isForDel(); });
            EXPECT_TRUE(open);
            peer.close();
            ASSERT_TRUE(waitDeleted(1));
            runner.call([&] { server.deleted.clear(); });
        }
    }
}

TEST_F(TCPBufferedSocketTest, CommandArrivingInManyReadsIsNotParsedAgainFromItsStart) {
    // The 20005-byte line goes out in 201 sends, the last of 5 bytes, each read before the next is
    // sent.
    const std::string line = "long " + std::string(20000, 'z');
    BlockingPeer peer(port);
    RecordingConnection* connection = acceptedConnection(0);
    ASSERT_NE(connection, nullptr);
    const size_t piece = 100;
    for (size_t sent = 0; sent < line.size(); sent += piece) {
        std::string part = line.substr(sent, piece);
        ASSERT_TRUE(peer.send(part));
        uint64_t total = sent + part.size();
        ASSERT_TRUE(runner.waitFor([&] { return connection->getBytesRead() == total; }));
    }
    ASSERT_TRUE(peer.send("\n"));
    ASSERT_TRUE(runner.waitFor([&] { return connection->commands.size() == 1; }));
    int parseCalls = 0;
    size_t scanned = 0;
    runner.call([&] {
        parseCalls = connection->lines.parseCalls;
        scanned = connection->lines.scanned;
    });
    // A parse that finds no newline is not repeated on later reads; it resumes where it stopped.
    EXPECT_EQ(parseCalls, 2); // the first read and the one that completed it
    // At most the line plus its newline (20006 bytes) is scanned, so no byte is scanned twice.
    EXPECT_LE(scanned, line.size() + 1);
    EXPECT_EQ(commandsOf(connection), std::vector<std::string>{line});
}

TEST_F(TCPBufferedSocketTest, ChunkSizesKeepEveryByteInOrder) {
    std::string stream;
    std::vector<std::string> expected;
    for (int i = 0; stream.size() < 1000 * 1000; ++i) {
        // The padding of i % 700 bytes varies the line lengths, so line ends fall at many offsets
        // within a read chunk.
        expected.push_back("line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 700), 'p'));
        stream += expected.back() + "\n";
    }
    for (size_t chunk : {size_t(7), TCPBufferedSocket::READ_CHUNK, size_t(64 * 1024), TCPBufferedSocket::MAX_READ_CHUNK}) {
        SCOPED_TRACE("read chunk " + std::to_string(chunk));
        // The chunk size is set before the peer connects, so only the new connection uses it.
        runner.call([&] { server.readChunk = chunk; });
        {
            BlockingPeer peer(port);
            // The peer sends everything and then closes as the block ends. Every line must still
            // be dispatched before the "Disconnect" deletion.
            ASSERT_TRUE(peer.send(stream));
        }
        // A read chunk of 7 bytes needs over 140,000 reads for a megabyte, hence the long limit.
        ASSERT_TRUE(runner.waitFor([&] { return server.deleted.size() == 1; }, std::chrono::seconds(60)));
        Deleted gone = deletedAt(0);
        EXPECT_EQ(gone.reason, "Disconnect");
        EXPECT_TRUE(gone.commands == expected) << gone.commands.size() << " of " << expected.size() << " lines";
        runner.call([&] { server.deleted.clear(); });
    }
}

TEST_F(TCPBufferedSocketTest, ByteTotalsCountWhatPassedTheTransport) {
    BlockingPeer peer(port);
    ASSERT_TRUE(peer.send("echo 12345\n"));
    EXPECT_EQ(peer.readLine(), "echo 12345");
    RecordingConnection* connection = acceptedConnection(0);
    ASSERT_NE(connection, nullptr);
    uint64_t read = 0, written = 0;
    runner.call([&] {
        read = connection->getBytesRead();
        written = connection->getBytesWritten();
    });
    // "echo 12345\n" is 11 bytes, and the echoed line plus its newline is 11 bytes too.
    EXPECT_EQ(read, 11u);
    EXPECT_EQ(written, 11u);
}

// libevent refuses a new level while one of the connection's events waits
// in the loop's queue. Here the level is set from an event on the same
// socket that runs first in the pass that finds it readable, so the
// connection's read event waits behind it; the level must still be taken,
// and hold once that read event has run.
TEST_F(TCPBufferedSocketTest, PriorityMustBeALevelOfTheLoopAndHoldsOnceEventsRun) {
    BlockingPeer peer(port);
    RecordingConnection* connection = acceptedConnection(0);
    ASSERT_NE(connection, nullptr);
    struct Levels {
        RecordingConnection* connection;
        bool set = false;
        // tooHigh and negative start true, so the checks fail if the callback never ran.
        bool valid = false, tooHigh = true, negative = true;
    } levels{connection};
    EventPtr setter;
    ASSERT_TRUE(runner.call([&] {
        // This event watches the connection's own socket at priority 0, so it runs first in the
        // pass where the data arrives.
        setter.reset(event_new(
            poller.getBase(), connection->FD(), EV_READ,
            [](evutil_socket_t, short, void* arg) {
                auto* l = static_cast<Levels*>(arg);
                // Level 4 is the highest of the five set up in SetUp; 5 and -1 are out of range.
                l->valid = l->connection->SetPriority(4);
                l->tooHigh = l->connection->SetPriority(5);
                l->negative = l->connection->SetPriority(-1);
                l->set = true;
            },
            &levels));
        event_priority_set(setter.get(), 0);
        event_add(setter.get(), nullptr);
    }));
    ASSERT_TRUE(peer.send("echo level\n"));
    EXPECT_EQ(peer.readLine(), "echo level");
    int level = -1;
    ASSERT_TRUE(runner.call([&] {
        // This is read after the echo came back, so the connection's read event has run since the
        // level was set.
        level = bufferevent_get_priority(connection->getBufferEvent());
        // The setter event is freed on the loop thread while the loop is still running.
        setter.reset();
    }));
    EXPECT_TRUE(levels.set);
    EXPECT_TRUE(levels.valid);
    EXPECT_FALSE(levels.tooHigh);
    EXPECT_FALSE(levels.negative);
    EXPECT_EQ(level, 4);
}

// Same thread: the loop is pumped here, so a handler's exception reaches us.
TEST(TCPBufferedSocketPumpTest, HandlerExceptionStopsTheLoopInsteadOfUnwindingThroughIt) {
    Poller poller;
    RecordingClient server(&poller);
    uint16_t port = server.listen();
    BlockingPeer peer(port);
    ASSERT_TRUE(peer.send("boom\n"));
    // The "boom" command makes a handler throw. The condition is never true, so pumpUntil can only
    // end by throwing.
    EXPECT_THROW(pumpUntil(poller, [] { return false; }), std::runtime_error);
    // The loop still works afterwards.
    ASSERT_TRUE(peer.send("after\n"));
    // A command sent after the exception is still dispatched by the same Poller.
    EXPECT_TRUE(pumpUntil(poller, [&] { return server.last && server.last->commands.size() == 1; }));
}

TEST(TCPBufferedSocketPumpTest, SocketTimeoutRearmedTwiceFiresOnceTheLaterOne) {
    Poller poller;
    RecordingClient server(&poller);
    uint16_t port = server.listen();
    BlockingPeer peer(port);
    ASSERT_TRUE(pumpUntil(poller, [&] { return server.last != nullptr; }));
    RecordingConnection* connection = server.last;
    connection->timeoutDel(); // none pending: nothing happens
    connection->timeoutAdd(3600);
    // The second timeoutAdd replaces the hour-long one with 1 ms, so one time-out fires and none
    // stays pending.
    connection->timeoutAdd(timeval{0, 1000});
    EXPECT_TRUE(pumpUntil(poller, [&] { return connection->timeouts == 1; }));
    EXPECT_FALSE(connection->hasTimeout());
    // This time-out is left pending, so the connection is deleted with it still armed.
    connection->timeoutAdd(3600);
    EXPECT_TRUE(connection->hasTimeout());
    // Deleting the connection releases its pending time-out (the sanitizer
    // build would report the leak otherwise).
}

TEST(TCPBufferedSocketPumpTest, ConnectionDeletedWithACallbackStillQueuedIsReleasedWithTheLoop) {
    Poller poller;
    RecordingClient server(&poller);
    uint16_t port = server.listen();
    BlockingPeer peer(port);
    ASSERT_TRUE(pumpUntil(poller, [&] { return server.last != nullptr; }));
    // Queues the write callback for the loop's next pass, which never comes:
    // the client deletes the connection and then the Poller goes (the
    // sanitizer build reports the bufferevent as leaked otherwise).
    server.last->PrepareToDel("late");
}
