/*
 * Tests the engine's download side of a peer connection. In each test a scripted peer logs in as
 * "src" and offers to upload, so the engine becomes the downloader. request() then binds a piece
 * of a memory-only download, which makes the engine send $ADCGET, and the peer answers in one of
 * several ways: correctly, in parts, wrongly, short, not at all, or by leaving. The fixture's
 * downloads object counts pieces written, released and deleted, and stored() reads back what
 * reached the file. Engine-side state is read or changed only inside runner.call or
 * runner.waitFor.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "DCProtokol.h"
#include "clients/dc/DCTestSupport.h"
#include "support/ChunkTestSupport.h"
#include "virtualfile/VirtualFileChunk.h"

using namespace dc_test;

namespace {

// The download's total size. The first test needs a requested piece longer than 100 bytes, and the
// stall test asserts it stays below 1 MiB.
const uint64_t FILE_SIZE = 300000;

// The engine downloads from the peer "src": a download connection with a
// piece of a memory-only download bound to it.
class DCDownloadTest : public DCTest {
protected:
    void SetUp() override {
        DCTest::SetUp();
        // "src" must be a wanted source before the peer connects. Otherwise the engine's
        // $Direction says Upload, and with the peer's Upload the handshake closes with
        // BOTH_UPLOAD.
        ASSERT_TRUE(runner.call([&] { downloads.sources.insert("src"); }));
        peer = std::make_unique<Peer>(port);
        ASSERT_TRUE(peer->connected);
        peer->openAs("src");
        // Because the peer offers to upload and only the engine wants to download, the engine
        // downloads whatever the numbers are.
        ASSERT_TRUE(peer->send("$Direction Upload 5|$Key k|"));
        connection = waitDecided();
        ASSERT_NE(nullptr, connection);
        ASSERT_TRUE(runner.call([&] {
            ASSERT_TRUE(connection->isDownloader());
            // The decided connection must have been handed to the download side exactly once
            // before any download exists to bind to it.
            ASSERT_EQ(1u, downloads.added.size());
        }));
        // This is the download whose pieces request() binds; its TTH is tth(3), which the answers
        // and the wrong-answer table refer to.
        download = addDownload(tth(3), FILE_SIZE);
        ASSERT_NE(nullptr, download);
    }

    // The milliseconds are split into whole seconds and the remaining microseconds, so 300 gives
    // {0, 300000}.
    void setAdcsndTimeout(long ms) {
        ASSERT_TRUE(runner.call([&] {
            DCClient::Timing timing = client.getTiming();
            timing.adcsnd = {ms / 1000, ms % 1000 * 1000};
            client.setTiming(timing);
        }));
    }

    // Binds the next piece; reads the request and returns its range.
    bool request(int64_t& start, int64_t& bytes) {
        // Binding the piece is what makes the engine send its $ADCGET. A null piece means nothing
        // was handed out, and the request fails.
        DownloadChunk* piece = nullptr;
        if (!runner.call([&] { piece = downloads.bind(connection, download); }) || !piece)
            return false;
        const std::string text = peer->command();
        const std::string prefix = "$ADCGET file TTH/" + tth(3).toBase32() + " ";
        if (text.compare(0, prefix.size(), prefix) != 0)
            return false;
        long long s = 0;
        long long b = 0;
        // The range is read into long long because %lld requires it. The whole line is then
        // rebuilt with DCProtokol::ADCGET and compared, so an extra or malformed field fails the
        // request, not only a wrong prefix.
        if (std::sscanf(text.c_str() + prefix.size(), "%lld %lld|", &s, &b) != 2)
            return false;
        start = s;
        bytes = b;
        return DCProtokol::ADCGET(tth(3), start, bytes) == text;
    }

    std::string answer(const TTHValue& file, int64_t start, int64_t bytes) {
        return DCProtokol::ADCSND(file, start, bytes);
    }

    static std::string data(int64_t start, int64_t bytes) {
        // The bytes are built from the offset and length alone, so data(start, n) repeats exactly.
        // It can be compared with stored() or sent again in other tests.
        const std::vector<uint8_t> pattern = chunk_test::pattern(static_cast<uint64_t>(start), static_cast<uint64_t>(bytes));
        return std::string(pattern.begin(), pattern.end());
    }

    // What the download's file holds in the range.
    std::string stored(int64_t start, int64_t bytes) {
        // The buffer is cut to what Read returned. A failed or empty read gives an empty string,
        // so the comparison fails instead of matching zeros.
        std::string out(static_cast<size_t>(bytes), '\0');
        runner.call([&] {
            VirtualFileManager* files = VirtualFileManager::instance();
            // Reads through a duplicate handle, which is positioned and closed here.
            _VirtualFileHandle* handle = files->Dup(download->getFileHandle());
            files->SetPos(handle, static_cast<uint64_t>(start));
            const int64_t got = files->Read(handle, &out[0], static_cast<uint64_t>(bytes));
            out.resize(got > 0 ? static_cast<size_t>(got) : 0);
            files->Close(handle);
        });
        return out;
    }

    // peer is reset in one test to make the remote side leave mid-piece. connection and download
    // are set once in SetUp.
    std::unique_ptr<Peer> peer;
    DCConnection* connection = nullptr;
    Download* download = nullptr;
};

TEST_F(DCDownloadTest, PieceArrivesInPartsAndIsWritten) {
    int64_t start = -1;
    int64_t bytes = 0;
    ASSERT_TRUE(request(start, bytes));
    ASSERT_GT(bytes, 100);
    const std::string content = data(start, bytes);
    // Only the header and 100 bytes of the piece are sent here, to catch the connection while it
    // is partway through the piece.
    ASSERT_TRUE(peer->send(answer(tth(3), start, bytes) + content.substr(0, 100)));
    // Raw bytes are read in bulk; the piece is not complete yet.
    ASSERT_TRUE(runner.waitFor([&] { return connection->isReceiving(); }));
    ASSERT_TRUE(runner.call([&] {
        EXPECT_EQ(DCConnection::RAW_READ_CHUNK, connection->getReadChunk());
        EXPECT_EQ(0, downloads.written);
    }));
    // The rest goes in 7000-byte parts, and substr clips the last part to what remains.
    for (size_t sent = 100; sent < content.size(); sent += 7000)
        ASSERT_TRUE(peer->send(content.substr(sent, 7000)));
    ASSERT_TRUE(runner.waitFor([&] { return downloads.written == 1; }));
    EXPECT_EQ(content, stored(start, bytes));
    ASSERT_TRUE(runner.call([&] {
        EXPECT_FALSE(connection->isReceiving());
        EXPECT_FALSE(connection->hasDownloadChunk());
        // Once the piece is written, the connection unbinds it and returns to the command read
        // size without releasing it.
        EXPECT_EQ(TCPBufferedSocket::READ_CHUNK, connection->getReadChunk());
        EXPECT_GT(connection->getDownloadSpeed(), 0u);
        EXPECT_EQ(0, downloads.released);
    }));
}

TEST_F(DCDownloadTest, BytesAfterThePieceGoToTheCommandParser) {
    int64_t start = -1;
    int64_t bytes = 0;
    ASSERT_TRUE(request(start, bytes));
    // The $MaxedOut follows exactly the announced bytes. It must reach the command parser rather
    // than the file: the piece is written once and the close reason is MAXED_OUT.
    ASSERT_TRUE(peer->send(answer(tth(3), start, bytes) + data(start, bytes) + "$MaxedOut|"));
    EXPECT_TRUE(waitClosedWith(DCConnection::MAXED_OUT));
    ASSERT_TRUE(runner.call([&] {
        EXPECT_EQ(1, downloads.written);
        EXPECT_EQ(0, downloads.released);
    }));
    EXPECT_EQ(data(start, bytes), stored(start, bytes));
}

struct WrongAnswerCase {
    const char* name;
    int file;           // the TTH the answer names (3 is the bound piece's)
    int64_t startShift; // added to the requested start
    int64_t bytesShift; // added to the requested length
    // When true, the answer announces 0 bytes and bytesShift is ignored.
    bool zeroBytes;
    const char* reason;
};

// tth(4) is a known download but not the bound piece's, so it closes with WRONG_ADCSND. tth(9)
// belongs to no download and closes with UNKNOWN_ADCSND.
const WrongAnswerCase WRONG_ANSWERS[] = {
    {"OtherStart", 3, 1, 0, false, DCConnection::WRONG_ADCSND},
    {"MoreBytesThanAsked", 3, 0, 1, false, DCConnection::WRONG_ADCSND},
    {"NoBytes", 3, 0, 0, true, DCConnection::WRONG_ADCSND},
    {"OtherDownload", 4, 0, 0, false, DCConnection::WRONG_ADCSND},
    {"UnknownFile", 9, 0, 0, false, DCConnection::UNKNOWN_ADCSND},
};

class DCWrongAnswerTest : public DCDownloadTest, public ::testing::WithParamInterface<WrongAnswerCase> {};

TEST_P(DCWrongAnswerTest, ClosesAndGivesThePieceBack) {
    const WrongAnswerCase& c = GetParam();
    // The second download is needed so that tth(4) is known. Without it, OtherDownload would close
    // as UNKNOWN_ADCSND.
    ASSERT_NE(nullptr, addDownload(tth(4), FILE_SIZE));
    int64_t start = -1;
    int64_t bytes = 0;
    ASSERT_TRUE(request(start, bytes));
    // For example, MoreBytesThanAsked announces bytes + 1, while the bytes actually sent are
    // always the requested range.
    const int64_t answered = c.zeroBytes ? 0 : bytes + c.bytesShift;
    ASSERT_TRUE(peer->send(answer(tth(c.file), start + c.startShift, answered) + data(start, bytes)));
    EXPECT_TRUE(waitClosedWith(c.reason));
    EXPECT_TRUE(peer->closedByEngine());
    ASSERT_TRUE(runner.call([&] {
        EXPECT_EQ(1, downloads.released);
        EXPECT_EQ(0, downloads.written);
        EXPECT_EQ(0u, download->Velmo());
    }));
}

INSTANTIATE_TEST_SUITE_P(Table, DCWrongAnswerTest, ::testing::ValuesIn(WRONG_ANSWERS),
                         [](const ::testing::TestParamInfo<WrongAnswerCase>& info) { return info.param.name; });

TEST_F(DCDownloadTest, ShortAnswerKeepsWhatCameAndCloses) {
    int64_t start = -1;
    int64_t bytes = 0;
    ASSERT_TRUE(request(start, bytes));
    const int64_t part = bytes - 10;
    // The header announces 10 bytes fewer than requested, and that many bytes follow.
    ASSERT_TRUE(peer->send(answer(tth(3), start, part) + data(start, part)));
    EXPECT_TRUE(waitClosedWith(DCConnection::SHORT_ADCSND));
    ASSERT_TRUE(runner.call([&] {
        EXPECT_EQ(1, downloads.released);
        // The released piece is handed out again with what it holds, so
        // only its tail is asked for next time.
        DownloadChunk* again = download->AcquireChunk();
        ASSERT_NE(nullptr, again);
        EXPECT_EQ(static_cast<uint64_t>(start), again->getChunk()->Offset());
        EXPECT_EQ(static_cast<uint64_t>(part), again->getChunk()->SelfOffset());
        download->ReleaseChunk(again);
    }));
}

TEST_F(DCDownloadTest, MissingAnswerTimesOutAndGivesThePieceBack) {
    // No answer is ever sent, so the connection must close within 0.3 s of the request.
    setAdcsndTimeout(300);
    int64_t start = -1;
    int64_t bytes = 0;
    ASSERT_TRUE(request(start, bytes));
    EXPECT_TRUE(waitClosedWith(DCConnection::TIMEOUT));
    EXPECT_TRUE(peer->closedByEngine());
    ASSERT_TRUE(runner.call([&] { EXPECT_EQ(1, downloads.released); }));
}

// The next piece may be bound while the connection reports the full one;
// its request's time-out must stand.
TEST_F(DCDownloadTest, NextPieceBoundDuringWriteKeepsItsTimeout) {
    setAdcsndTimeout(300);
    // When set, downloads binds the next piece while the first one's write is reported. That
    // piece's $ADCGET is never answered, so the close must come from its own time-out.
    ASSERT_TRUE(runner.call([&] { downloads.bindNextAfterWrite = true; }));
    int64_t start = -1;
    int64_t bytes = 0;
    ASSERT_TRUE(request(start, bytes));
    ASSERT_TRUE(peer->send(answer(tth(3), start, bytes) + data(start, bytes)));
    const std::string next = peer->command();
    EXPECT_EQ(0u, next.find("$ADCGET file TTH/" + tth(3).toBase32() + " "));
    EXPECT_TRUE(waitClosedWith(DCConnection::TIMEOUT));
    ASSERT_TRUE(runner.call([&] {
        EXPECT_EQ(1, downloads.written);
        // One piece was written, the first, and one was released, the unanswered second.
        EXPECT_EQ(1, downloads.released);
    }));
}

// Past its deadline a piece goes on only while its bytes come: one whose
// bytes stopped is cut once they have stalled, and given back.
TEST_F(DCDownloadTest, PieceThatStopsArrivingIsCutOnceItStalls) {
    ASSERT_TRUE(runner.call([&] {
        DCClient::Timing timing = client.getTiming();
        // The stall limit is set to 1.5 s.
        timing.pieceStall = {1, 500000};
        client.setTiming(timing);
    }));
    int64_t start = -1;
    int64_t bytes = 0;
    ASSERT_TRUE(request(start, bytes));
    ASSERT_LT(bytes, 1024 * 1024) << "a deadline of 1 s, below the stall";
    // Only 10 bytes of the piece are sent, and then nothing more, so it can end only by stalling.
    ASSERT_TRUE(peer->send(answer(tth(3), start, bytes) + data(start, 10)));
    EXPECT_TRUE(waitClosedWith(DCConnection::TIMEOUT));
    EXPECT_TRUE(peer->closedByEngine());
    ASSERT_TRUE(runner.call([&] {
        EXPECT_EQ(1, downloads.released);
        EXPECT_EQ(0, downloads.written);
    }));
}

TEST_F(DCDownloadTest, PeerLeavingMidPieceReleasesItThroughTheDownloadSide) {
    int64_t start = -1;
    int64_t bytes = 0;
    ASSERT_TRUE(request(start, bytes));
    ASSERT_TRUE(peer->send(answer(tth(3), start, bytes) + data(start, 10)));
    ASSERT_TRUE(runner.waitFor([&] { return connection->isReceiving(); }));
    // Closes the peer's socket mid-piece. The connection is deleted and the piece is released
    // through the download side.
    peer.reset();
    ASSERT_TRUE(runner.waitFor([&] { return client.open().empty(); }));
    ASSERT_TRUE(runner.call([&] {
        EXPECT_EQ(1, downloads.deleted);
        EXPECT_EQ(1, downloads.released);
        EXPECT_EQ(0u, download->Velmo());
    }));
}

TEST_F(DCDownloadTest, RequestOnADownloadConnectionIsRefused) {
    // A request from the peer is refused on a download connection: the engine answers with $Error
    // and closes.
    ASSERT_TRUE(peer->send("$ADCGET file files.xml.bz2 0 -1|"));
    EXPECT_TRUE(waitClosedWith(DCConnection::UNEXPECTED_ADCGET));
    EXPECT_TRUE(peer->closedByEngine());
    EXPECT_EQ("$Error Unexpected ADCGET|", peer->pending);
}

} // namespace
