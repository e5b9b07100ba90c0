// "/play" over real HTTP on 127.0.0.1: the local API on the download
// manager's loop, with files shared, queued, completed or nowhere, and NMDC
// peers on 127.0.0.1 that serve the pieces the engine asks for.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/http/HTTPPlayTestSupport.h"
#include "uploads/UploadTestSupport.h"

namespace {

using http_play_test::Answer;
using http_play_test::entries;
using http_play_test::HTTPPlayTest;
using http_play_test::PlayerThread;
using http_play_test::RawClient;

// Each row is played through `request(target(hash, xl), range)` against a shared 5000-byte file.
// The range is always cut by the file's real size, never by xl. For example, "bytes=-500" gives
// 4500-4999 as 206, and "bytes=1000-9999" is cut to 1000-4999. A range that comes out as the whole
// file ("bytes=0-", "bytes=-9000") answers 200 with no Content-Range.
TEST_F(HTTPPlayTest, RangesOfASharedFileAreCutByItsRealSize) {
    const std::string bytes = content(5000, 9);
    const TTHValue hash = share(bytes);
    // `xl` is the size written into the target; `status` is the expected code; `first` and `last`
    // are inclusive offsets, and both are 0 for a 416.
    struct Case {
        uint64_t xl;
        std::string range;
        int status;
        uint64_t first, last; // the bytes sent
    };
    // The rows run from plain ranges, to an xl that disagrees with the file, to numbers past 64
    // bits, to text that holds no single byte range, including a list of two ranges.
    const std::vector<Case> cases = {
        {5000, "", 200, 0, 4999},
        {5000, "bytes=1000-", 206, 1000, 4999},
        {5000, "bytes=-500", 206, 4500, 4999},
        {5000, "bytes=1000-9999", 206, 1000, 4999},
        {5000, "bytes=4999-4999", 206, 4999, 4999},
        {5000, "bytes=0-", 200, 0, 4999},
        {5000, "bytes=-9000", 200, 0, 4999},
        {5000, "bytes=6000-", 416, 0, 0},
        {5000, "bytes=5000-", 416, 0, 0},
        {5000, "bytes=-0", 416, 0, 0},
        {5000, "bytes=300-200", 416, 0, 0},
        // A wrong xl: the file's own size decides.
        {9000, "", 200, 0, 4999},
        {9000, "bytes=6000-", 416, 0, 0},
        {9000, "bytes=-500", 206, 4500, 4999},
        {100, "bytes=1000-", 206, 1000, 4999},
        {100, "", 200, 0, 4999},
        {0, "", 200, 0, 4999},
        {0, "bytes=1000-", 206, 1000, 4999},
        // Numbers beyond 64 bits lie beyond the file; a last byte beyond it
        // is cut to the file's end.
        {5000, "bytes=99999999999999999999-", 416, 0, 0},
        {5000, "bytes=9223372036854775807-", 416, 0, 0},
        {5000, "bytes=0-99999999999999999999", 200, 0, 4999},
        {5000, "bytes=100-99999999999999999999", 206, 100, 4999},
        {5000, "bytes=-99999999999999999999", 200, 0, 4999},
        // No range of bytes at all.
        {5000, "bytes=abc-", 416, 0, 0},
        {5000, "bytes=1x-", 416, 0, 0},
        {5000, "bytes=+5-", 416, 0, 0},
        {5000, "bytes=-5-", 416, 0, 0},
        {5000, "bytes=-", 416, 0, 0},
        {5000, "bytes=0-1,5-9", 416, 0, 0},
    };
    for (const Case& c : cases) {
        // Tags each failure with the row's xl and range, since all rows share one set of
        // expectations.
        SCOPED_TRACE(std::to_string(c.xl) + " " + c.range);
        const Answer answer = play(request(target(hash, c.xl), c.range));
        // Every answer, 416 included, closes its connection.
        EXPECT_EQ("Close", answer.header("Connection"));
        if (c.status == 416) {
            EXPECT_EQ("HTTP/1.1 416 Requested Range Not Satisfiable", answer.statusLine);
            EXPECT_EQ("0", answer.header("Content-Length"));
            EXPECT_EQ("", answer.header("Content-Range"));
            EXPECT_EQ("", answer.body);
            continue;
        }
        // Offsets are inclusive: 1000-4999 gives 4000 bytes.
        const uint64_t length = c.last - c.first + 1;
        EXPECT_EQ(c.status == 200 ? "HTTP/1.1 200 OK" : "HTTP/1.1 206 Partial Content",
                  answer.statusLine);
        EXPECT_EQ("application/octet-stream", answer.header("Content-Type"));
        EXPECT_EQ(std::to_string(length), answer.header("Content-Length"));
        // The total after the slash is the file's own 5000 even in rows whose xl is 9000, 100 or
        // 0.
        EXPECT_EQ(c.status == 206
                      ? "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/5000"
                      : "",
                  answer.header("Content-Range"));
        // Comparing with == stops gtest from printing both byte strings on a mismatch; only the
        // body's size is reported.
        EXPECT_TRUE(answer.body == bytes.substr(c.first, length)) << answer.body.size();
    }
    EXPECT_EQ(0u, queued()) << "a shared file is never downloaded";
    // Each stream has ended once its answer was read.
    EXPECT_TRUE(streamsAre(0));
}

// Every xl here fails a strict number read: overflow past 64 bits, trailing letters, an exponent,
// a leading encoded space or plus, a sign, or nothing. The 400 comes before any lookup, so nothing
// is queued and no stream opens.
TEST_F(HTTPPlayTest, SizeThatIsNoNumberIs400AndLooksNothingUp) {
    const TTHValue hash = share(content(5000, 3));
    for (const char* xl : {"99999999999999999999", "12abc", "1e3", "%205", "%2B5", "-1", ""}) {
        SCOPED_TRACE(xl);
        // The target is built by hand so that xl can carry text that no number passed to `target`
        // could give.
        const Answer answer = play(request("/play?xt=urn:tree:tiger:" + hash.toBase32() +
                                           "&dn=film.avi&xl=" + xl +
                                           "&auth_token=" + http->AuthToken()));
        EXPECT_EQ("HTTP/1.1 400 Bad Request", answer.statusLine);
    }
    EXPECT_EQ(0u, queued());
    EXPECT_TRUE(streamsAre(0));
}

// xl counts for a file that is nowhere here: one its download folder could
// never hold (8 EiB) starts no download.
TEST_F(HTTPPlayTest, SizeTheDownloadFolderCannotHoldIs400AndQueuesNothing) {
    // The hash of content that is never shared, so no file here answers to it.
    const TTHValue hash = tthOf(content(100, 5));
    for (const char* method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        // 9223372036854775807 is 2^63-1 bytes. GET and HEAD are both refused the same way.
        const Answer answer = play(request(target(hash, 9223372036854775807ULL), "", method));
        EXPECT_EQ("HTTP/1.1 400 Bad Request", answer.statusLine);
    }
    EXPECT_EQ(0u, queued());
    EXPECT_TRUE(streamsAre(0));
}

// Ranges of a shared file go out straight from it: the bytes must be the
// file's own, at its start, in its middle, in its last partial piece and
// past 4 GiB. Holes read as zeros, written parts as the pattern.
TEST_F(HTTPPlayTest, RangesSentFromTheFileAreByteEqualAlsoPastFourGiB) {
    // `size` lies past 4 GiB and is not a whole number of MiB, so offsets need more than 32 bits
    // and the last piece is partial.
    const uint64_t MiB = 1024 * 1024;
    const uint64_t GiB = 1024 * MiB;
    const uint64_t size = 4 * GiB + 70001;
    // Two written runs: the first 2 MiB, and 4 GiB - 1 MiB up to exactly `size`, since 4 GiB - 1
    // MiB + 1 MiB + 70001 = size. Everything between is a hole.
    const chunk_test::Ranges written = {{0, 2 * MiB}, {4 * GiB - 1 * MiB, 1 * MiB + 70001}};
    const std::string path = home.path() + "large.bin";
    ASSERT_TRUE(upload_test::writeSparse(path, size, written));
    // The hash comes from a short string, not from the file's bytes; the share is registered under
    // it directly through Add.
    const TTHValue hash = tthOf("a large sparse file");
    bool added = false;
    // `runner.call` runs the lambda on the manager's loop, where ShareManager is used.
    runner.call([&] {
        added = ShareManager::instance()->Add("large.bin", Path(path, Path::TYPE_FILE), hash, size);
    });
    ASSERT_TRUE(added);
    struct Case {
        const char* name;
        uint64_t first, last;
    };
    // "start" lies wholly in written bytes. "middle" crosses from written bytes into the hole at 2
    // MiB. "across 4 GiB" stays in the second written run over the 32-bit boundary. "last partial
    // piece" is the final 70001 bytes.
    const std::vector<Case> cases = {
        {"start", 0, 1 * MiB + 16},
        {"middle, into a hole", 2 * MiB - 1000, 2 * MiB + 999},
        {"across 4 GiB", 4 * GiB - 30000, 4 * GiB + 29999},
        {"last partial piece", size - 70001, size - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = play(request(target(hash, size), "bytes=" + std::to_string(c.first) + "-" +
                                                                   std::to_string(c.last)));
        EXPECT_EQ("HTTP/1.1 206 Partial Content", answer.statusLine);
        EXPECT_EQ("bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(size),
                  answer.header("Content-Range"));
        const uint64_t length = c.last - c.first + 1;
        // A short or long body stops the row here, before the byte comparison.
        ASSERT_EQ(length, answer.body.size());
        EXPECT_TRUE(answer.body == upload_test::sparseBytes(c.first, length, written));
    }
    EXPECT_TRUE(streamsAre(0));
}

// A whole file far larger than the socket's buffers, read by a client with
// a small receive buffer: the stream fills the socket while it sends
// straight from the file, and must wait for room rather than take the full
// socket for a closed one.
TEST_F(HTTPPlayTest, WholeFileLargerThanTheSocketBuffersArrivesComplete) {
    // 24 MiB + 333 bytes, an odd size so that the body does not end on a round boundary.
    const std::string bytes = content(24 * 1024 * 1024 + 333, 7);
    const TTHValue hash = share(bytes);
    // The second argument sets the client's 16 KiB receive buffer, so the server meets a full
    // socket many times over.
    RawClient connection(httpPort, 16 * 1024);
    Answer answer;
    ASSERT_TRUE(connection.send(request(target(hash, bytes.size()))));
    ASSERT_TRUE(connection.readAnswer(answer));
    EXPECT_EQ("HTTP/1.1 200 OK", answer.statusLine);
    ASSERT_EQ(bytes.size(), answer.body.size());
    EXPECT_TRUE(answer.body == bytes);
    EXPECT_TRUE(streamsAre(0));
}

// An unsatisfiable range is refused from xl alone, before any download starts.
TEST_F(HTTPPlayTest, UnsatisfiableRangeOfAnUnknownFileStartsNoDownload) {
    const TTHValue hash = tthOf(content(100, 1));
    EXPECT_EQ("HTTP/1.1 416 Requested Range Not Satisfiable",
              play(request(target(hash, 5000), "bytes=6000-")).statusLine);
    EXPECT_EQ(0u, queued());
    // With xl 0 there is nothing to fetch: an empty 200, and still nothing queued.
    const Answer empty = play(request(target(hash, 0)));
    EXPECT_EQ("HTTP/1.1 200 OK", empty.statusLine);
    EXPECT_EQ("0", empty.header("Content-Length"));
    EXPECT_EQ(0u, queued());
}

TEST_F(HTTPPlayTest, HeadAnswersHeadersOnlyAndKeepsNothingOpen) {
    const std::string bytes = content(5000, 4);
    const TTHValue hash = share(bytes);
    RawClient connection(httpPort);
    ASSERT_TRUE(connection.send(request(target(hash, 5000), "", "HEAD")));
    // Reads until the server closes, so `unread()` then holds every byte that arrived.
    ASSERT_TRUE(connection.closedByPeer());
    // The headers must match exactly and in order. Content-Length gives the file's 5000 bytes
    // although HEAD sends no body.
    EXPECT_EQ("HTTP/1.1 200 OK\r\n"
              "Access-Control-Allow-Origin: *\r\n"
              "Content-Type: video/x-msvideo\r\n"
              "Accept-Ranges: bytes\r\n"
              "Content-Length: 5000\r\n"
              "Connection: Close\r\n"
              "realTimeInfo.dlna.org: DLNA.ORG_TLAG=*\r\n"
              "transferMode.dlna.org: Streaming\r\n"
              "contentFeatures.dlna.org: "
              "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000\r\n"
              "\r\n",
              connection.unread());
    // Polls on the loop until the upload count is back to 0 and the virtual file is closed.
    EXPECT_TRUE(runner.waitFor([&] {
        return UploadManager::instance()->runningUploads() == 0 &&
               !VirtualFileManager::instance()->isOpen(hash);
    }));
}

// With no source, the stream waits out the search time-out and answers 404 with an empty body.
TEST_F(HTTPPlayTest, UnknownFileWithoutSourceIs404AfterTheSearchTimeOut) {
    const TTHValue hash = tthOf(content(3000, 2));
    const Answer answer = play(request(target(hash, 3000)));
    EXPECT_EQ("HTTP/1.1 404 Not Found", answer.statusLine);
    EXPECT_EQ("0", answer.header("Content-Length"));
    EXPECT_EQ(1u, queued()) << "the download started for it stays queued";
    // `searches` is read on the loop; the ASSERT inside the lambda is returned as `call`'s result.
    ASSERT_TRUE(runner.call([&] { ASSERT_FALSE(searches.empty()); }));
    // The only search recorded is this hash's base32 text followed by " urgent".
    EXPECT_EQ(hash.toBase32() + " urgent", searches.front());
    EXPECT_TRUE(streamsAre(0));
}

// The hub's search interval can hold a new file's search back for longer
// than the search time-out (a second film played soon after the first).
// The time-out counts from when the search goes out: the stream waits while
// the search waits its turn, and starts once a source answers.
class HTTPPlayHeldSearchTest : public HTTPPlayTest {
protected:
    // Every TTH search gets the fixed id "held-search". Its send time is 0 until the test lets it
    // go, and any other id answers -1.
    DownloadManager::HubAccess hubAccess() override {
        DownloadManager::HubAccess access = HTTPPlayTest::hubAccess();
        access.searchTTH = [](const TTHValue&, bool) { return std::string("held-search"); };
        access.searchSentAt = [this](const std::string& id) -> int64_t {
            if (id != "held-search")
                return -1;
            // Counts each time the engine asks for the send time, so the test can tell the
            // time-out check has run.
            ++sentAtAsked;
            return searchSentAt.load();
        };
        return access;
    }

    // The search goes out at last and a source answers it: the waiting
    // stream ends with the whole file.
    void letTheSearchGoAndServe(PlayerThread& aPlayer, const TTHValue& aHash, const std::string& aBytes) {
        // The send time is set on the loop to the fixture's clock, so the time-out counts from
        // now.
        ASSERT_TRUE(runner.call([&] { searchSentAt = clockNow.tv_sec; }));
        addSources(aHash, {"late"});
        auto peer = connectSource("late");
        ASSERT_NO_FATAL_FAILURE(serveUntilPlayed(*peer, aPlayer, aHash, aBytes));
        EXPECT_EQ("HTTP/1.1 200 OK", aPlayer.answer.statusLine);
        EXPECT_TRUE(aPlayer.answer.body == aBytes);
    }

    // Atomic because the loop writes it and the test thread reads it.
    std::atomic<int> sentAtAsked{0};
    // 0: waits its turn.
    std::atomic<int64_t> searchSentAt{0};
};

TEST_F(HTTPPlayHeldSearchTest, StreamWaitsWhileItsSearchWaitsForTheHubsInterval) {
    const std::string bytes = content(300000, 9);
    const TTHValue hash = tthOf(bytes);
    // PlayerThread sends the request and reads the answer on its own thread; `done` is set once
    // that answer is read.
    PlayerThread player(httpPort, request(target(hash, bytes.size())));
    ASSERT_TRUE(streamsAre(1));
    // Its one-second time-out passes twice while the search waits.
    ASSERT_TRUE(runner.waitFor([&] { return sentAtAsked.load() >= 2; })) << player.answer.statusLine;
    // Two time-out checks have passed, yet the player still has no answer.
    EXPECT_FALSE(player.done.load()) << player.answer.statusLine;
    letTheSearchGoAndServe(player, hash, bytes);
}

// A stream waiting for its source is what its connection waits for: the
// idle and request time-outs pass many times, and when it holds the cap a
// new connection is closed unanswered rather than the stream cut.
TEST_F(HTTPPlayHeldSearchTest, AWaitingStreamOutlastsTheTimeOutsAndKeepsItsPlaceAtTheCap) {
    // Time-outs of 100 ms, so they pass many times while the search is held.
    http->setIdleTimeout(100);
    http->setRequestTimeout(100);
    HTTPClient::Limits limits;
    // The waiting player is the one connection allowed.
    limits.connections = 1;
    ASSERT_TRUE(runner.call([&] { http->setLimits(limits); }));
    const std::string bytes = content(200000, 5);
    const TTHValue hash = tthOf(bytes);
    PlayerThread player(httpPort, request(target(hash, bytes.size())));
    ASSERT_TRUE(streamsAre(1));
    ASSERT_TRUE(runner.waitFor([&] { return sentAtAsked.load() >= 2; })) << player.answer.statusLine;
    // Past the cap this connection is closed with nothing written to it.
    RawClient refused(httpPort);
    ASSERT_TRUE(refused.send(request("/version?auth_token=" + http->AuthToken())));
    EXPECT_TRUE(refused.closedByPeer());
    EXPECT_EQ(refused.unread(), "");
    EXPECT_FALSE(player.done.load()) << player.answer.statusLine;
    letTheSearchGoAndServe(player, hash, bytes);
}

// The first request is answered with Keep-Alive. The stream answers the second and then closes, so
// the third is never read.
TEST_F(HTTPPlayTest, PipelinedRequestsAfterAStreamAreNotHandled) {
    const std::string bytes = content(5000, 6);
    const TTHValue hash = share(bytes);
    RawClient connection(httpPort);
    ASSERT_TRUE(connection.send(request("/version?auth_token=" + http->AuthToken()) +
                                request(target(hash, 5000)) +
                                request(target(hash, 5000), "bytes=100-")));
    Answer version;
    ASSERT_TRUE(connection.readAnswer(version));
    EXPECT_EQ("HTTP/1.1 200 OK", version.statusLine);
    EXPECT_EQ("Keep-Alive", version.header("Connection"));
    Answer stream;
    ASSERT_TRUE(connection.readAnswer(stream));
    EXPECT_EQ("HTTP/1.1 200 OK", stream.statusLine);
    EXPECT_TRUE(stream.body == bytes);
    EXPECT_TRUE(connection.closedByPeer());
    EXPECT_EQ("", connection.unread());
    EXPECT_TRUE(streamsAre(0));
}

TEST_F(HTTPPlayTest, PausedDownloadPlaysAtHighUntilItsLastStreamEnds) {
    const TTHValue hash = tthOf(content(4000, 3));
    // `add` queues a download with no source, so a stream on it waits for its header.
    ASSERT_NE(nullptr, add(hash, 4000, "paused.avi"));
    ASSERT_TRUE(runner.call([&] { ASSERT_TRUE(manager->DownloadPause(hash)); }));
    // Without a source the streams wait for their header.
    auto first = std::make_unique<RawClient>(httpPort);
    ASSERT_TRUE(first->send(request(target(hash, 4000))));
    ASSERT_TRUE(streamsAre(1));
    EXPECT_EQ(Download::PRIORITY_HIGH, priorityOf(hash));
    auto second = std::make_unique<RawClient>(httpPort);
    ASSERT_TRUE(second->send(request(target(hash, 4000), "bytes=2000-")));
    ASSERT_TRUE(streamsAre(2));

    // One of two streams ends; the priority stays HIGH while one is left.
    first.reset();
    ASSERT_TRUE(streamsAre(1));
    EXPECT_EQ(Download::PRIORITY_HIGH, priorityOf(hash)) << "the other stream still plays";
    second.reset();
    ASSERT_TRUE(streamsAre(0));
    // After the last stream the download falls back to LOW.
    EXPECT_EQ(Download::PRIORITY_LOW, priorityOf(hash));
}

TEST_F(HTTPPlayTest, DisablingUploadsEndsAWaitingStream) {
    const TTHValue hash = tthOf(content(4000, 7));
    ASSERT_NE(nullptr, add(hash, 4000, "waiting.avi"));
    RawClient player(httpPort);
    ASSERT_TRUE(player.send(request(target(hash, 4000))));
    ASSERT_TRUE(streamsAre(1));
    RawClient api(httpPort);
    Answer off;
    ASSERT_TRUE(api.send(request("/uploads/disable?auth_token=" + http->AuthToken())));
    ASSERT_TRUE(api.readAnswer(off));
    EXPECT_EQ("HTTP/1.1 200 OK", off.statusLine);
    // The waiting stream is closed without a byte written to it.
    EXPECT_TRUE(player.closedByPeer());
    EXPECT_EQ("", player.unread());
    EXPECT_TRUE(streamsAre(0));
}

TEST_F(HTTPPlayTest, DownloadingFileIsFetchedFromWhereThePlayerReads) {
    const std::string bytes = content(3 * 1024 * 1024, 5);
    const TTHValue hash = tthOf(bytes);
    ASSERT_NE(nullptr, add(hash, bytes.size(), "movie.avi"));
    addSources(hash, {"slow"});
    // The player's first offset; the engine's first request to the peer must start here.
    const uint64_t from = 2000000;
    PlayerThread player(httpPort, request(target(hash, bytes.size()), "bytes=2000000-"));
    ASSERT_TRUE(streamsAre(1));
    EXPECT_EQ(Download::PRIORITY_HIGH, priorityOf(hash));

    auto peer = connectSource("slow");
    // Parses the command the engine sent to the peer into a start offset and a byte count.
    download_test::Request first;
    ASSERT_TRUE(download_test::parseRequest(peer->command(), first));
    EXPECT_EQ(static_cast<long long>(from), first.start);
    EXPECT_EQ(static_cast<long long>(DownloadTestHome::DEFAULT_MIN_CHUNK), first.bytes)
        << "small pieces first";
    // The first piece is answered by hand: an $ADCSND header, then the bytes from the asked
    // offset.
    ASSERT_TRUE(peer->send("$ADCSND file TTH/" + hash.toBase32() + " " +
                           std::to_string(first.start) + " " + std::to_string(first.bytes) + "|" +
                           bytes.substr(from, static_cast<size_t>(first.bytes))));
    // The peer answers every further request until the player has its whole answer.
    ASSERT_NO_FATAL_FAILURE(serveUntilPlayed(*peer, player, hash, bytes));
    EXPECT_EQ("HTTP/1.1 206 Partial Content", player.answer.statusLine);
    EXPECT_EQ("bytes 2000000-" + std::to_string(bytes.size() - 1) + "/" +
                  std::to_string(bytes.size()),
              player.answer.header("Content-Range"));
    EXPECT_TRUE(player.answer.body == bytes.substr(from));
}

TEST_F(HTTPPlayTest, NoDiskStreamWritesNothingToTheDownloadFolder) {
    DownloadTestHome::setBufferSize(256 * 1024);
    const std::string bytes = content(1024 * 1024, 8);
    const TTHValue hash = tthOf(bytes);
    addSources(hash, {"peer"});
    // The third argument to `target` appends "&nodisk=1" to the target.
    PlayerThread player(httpPort, request(target(hash, bytes.size(), "&nodisk=1")));
    ASSERT_TRUE(streamsAre(1));
    // On the loop: the download the stream started carries the no-disk flag.
    ASSERT_TRUE(runner.call([&] {
        const Download* download = manager->getDownload(hash);
        ASSERT_NE(nullptr, download);
        EXPECT_TRUE(download->noDisk());
    }));
    auto peer = connectSource("peer");
    ASSERT_NO_FATAL_FAILURE(serveUntilPlayed(*peer, player, hash, bytes));
    EXPECT_EQ("HTTP/1.1 200 OK", player.answer.statusLine);
    EXPECT_TRUE(player.answer.body == bytes);
    // The whole file reached the player, yet the download folder holds no entry.
    EXPECT_TRUE(entries(home.downloads()).empty());
}

} // namespace
