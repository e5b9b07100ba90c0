// Downloads and play streams from one real Direct Connect client
// (eiskaltdcpp-daemon from the system's packages, and ncdc for what every
// client must get alike) on the test hub, all on 127.0.0.1, with the engine
// in this process: two files one after the other over the one connection
// the client allows, pieces that grow when only one source delivers, and a
// play stream that starts from the client and seeks ahead of what is
// downloaded. A client throttled far below what the largest pieces need
// keeps its one connection, gets pieces of a few of its seconds, and a
// reader moving ahead waits only for the piece running.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "File.h"
#include "clients/dc/DCConnection.h"
#include "clients/dc/DaemonPeer.h"
#include "downloads/DownloadChunk.h"
#include "downloads/DownloadManager.h"
#include "downloads/HubDownloadTestSupport.h"
#include "downloads/RealClientSupport.h"
#include "downloads/RealClientTest.h"
#include "support/NcdcPeer.h"
#include "virtualfile/VirtualFileManager.h"

namespace download_test {
namespace {

using chunk_test::readFile;
using dc_test::DaemonPeer;
using engine_test::waitUntil;

const char* const CLIENT_NICK = "keeper";
const int32_t LARGEST_PIECE = 4 * 1024 * 1024;
const int32_t SMALLEST_PIECE = 48 * 1024;
// What a play stream keeps ahead of its reader, and what a memory-only
// download holds with no reader.
const int32_t BUFFER = 4 * 1024 * 1024;

using Piece = std::pair<uint64_t, uint64_t>; // offset, size

// Every piece the engine asks of a peer, in the order asked, as the engine
// asks it: no piece is missed however briefly it runs.
class PieceLog {
public:
    void add(const DCConnection::PieceRequest& aRequest) {
        std::lock_guard<std::mutex> lock(mutex);
        asked.push_back(aRequest);
    }
    std::vector<Piece> of(const TTHValue& tth) const {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Piece> pieces;
        for (const DCConnection::PieceRequest& request : asked)
            if (request.tth == tth)
                pieces.emplace_back(request.offset, request.size);
        return pieces;
    }

private:
    mutable std::mutex mutex;
    std::vector<DCConnection::PieceRequest> asked;
};

class DownloadOneRealSourceTest : public RealClientTest {
protected:
    DownloadOneRealSourceTest() {
        std::shared_ptr<PieceLog> log = pieceLog;
        DCConnection::setPieceRequestHook(
            [log](const DCConnection::PieceRequest& aRequest) { log->add(aRequest); });
    }
    ~DownloadOneRealSourceTest() override { DCConnection::setPieceRequestHook(nullptr); }

    int32_t largestPiece() const override { return LARGEST_PIECE; }
    int32_t smallestPiece() const override { return SMALLEST_PIECE; }

    // Searches a few seconds apart so that a test's second search need
    // not wait the default interval.
    std::vector<engine_test::SettingValue> settings() const override {
        std::vector<engine_test::SettingValue> values = RealClientTest::settings();
        values.push_back({"DownloadBufferSize", "int", std::to_string(BUFFER)});
        values.push_back({"MinSearchInterval", "int", "2"});
        return values;
    }

    // The client shares these files (name, size, seed) from a folder of
    // its own, uploading at uploadLimitKiB KiB/s (0: unthrottled; only
    // eiskaltdcpp-daemon is throttled), and is online beside the engine;
    // the engine's nick.
    std::string startSharing(const std::vector<std::pair<std::string, size_t>>& files,
                             int uploadLimitKiB = 0) {
        const std::string shareDir = file("source/");
        File::ensureDirectory(shareDir);
        uint32_t seed = 41;
        uint64_t shareSize = 0;
        for (const auto& entry : files) {
            const std::string bytes = sourceContent(entry.second, seed++);
            hashes.push_back(tthOfFile(shareDir + entry.first, bytes));
            contents.push_back(bytes);
            shareSize += bytes.size();
        }
        if (client() == RealClient::Ncdc) {
            ncdc = startNcdc(CLIENT_NICK, shareDir);
            bringOnline(*ncdc, CLIENT_NICK, shareSize);
        } else {
            daemon = startDaemon(CLIENT_NICK, shareDir, uploadLimitKiB);
            bringOnline(*daemon, CLIENT_NICK);
        }
        if (HasFatalFailure())
            return std::string();
        return waitEngineOnline({CLIENT_NICK});
    }

    bool completed(const TTHValue& tth) {
        return lists(get(withToken("/downloads/completed/list")).body, "TTH", tth.toBase32());
    }

    // On the engine's loop: what it has written of a queued download, and
    // the bytes it holds in a row from readFrom when asked.
    struct Progress {
        bool queued = false;
        uint64_t written = 0;
        uint64_t readable = 0;
    };
    static constexpr uint64_t NOWHERE = UINT64_MAX;
    Progress progress(const TTHValue& tth, uint64_t readFrom = NOWHERE) {
        auto seen = std::make_shared<Progress>();
        EXPECT_TRUE(onEngineLoop([seen, tth, readFrom] {
            const Download* download = DownloadManager::instance()->getDownload(tth);
            if (!download)
                return;
            seen->queued = true;
            seen->written = download->downloadedSize();
            if (readFrom != NOWHERE) {
                VirtualFileManager* files = VirtualFileManager::instance();
                _VirtualFileHandle* handle = files->Dup(download->getFileHandle());
                files->SetPos(handle, readFrom);
                bool inDataFile = false;
                seen->readable = files->Readable(handle, inDataFile);
                files->Close(handle);
            }
        }));
        return *seen;
    }

    // The scheduler's timer stops ticking (its next tick is a day away):
    // from then on the scheduler runs only when the test calls its tick or
    // the engine answers what comes in.
    static bool stopSchedulerTimer() {
        return onEngineLoop([] { DownloadManager::instance()->setTickInterval(timeval{24 * 3600, 0}); });
    }

    std::string play(const TTHValue& tth, size_t size, const std::string& range) {
        return "GET " + withToken("/play?xt=urn:tree:tiger:" + tth.toBase32() + "&dn=film.avi&xl=" +
                                  std::to_string(size) + "&nodisk=1") +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + range + "\r\n\r\n";
    }

    std::shared_ptr<PieceLog> pieceLog = std::make_shared<PieceLog>();
    // The one that shares, as client() says.
    std::unique_ptr<DaemonPeer> daemon;
    std::unique_ptr<NcdcPeer> ncdc;
    std::vector<TTHValue> hashes;
    std::vector<std::string> contents;
};

// What every real client must get alike from the engine, once per client.
class DownloadFromEachClientTest : public DownloadOneRealSourceTest,
                                   public ::testing::WithParamInterface<RealClient> {
protected:
    RealClient client() const override { return GetParam(); }
};

// Real clients refuse a second connection from a user who still holds one,
// so the connection of the first file must be the one that serves the
// second, queued only after the first is done. The second file's search
// result is taken as soon as it comes: the scheduler's timer is off by
// then, and the only tick is the one that queues that search.
TEST_P(DownloadFromEachClientTest, SecondFileFromTheSameClientComesOverTheFirstFilesConnection) {
    const std::string engineNick = startSharing({{"first.bin", 6 * 1024 * 1024 + 11}, {"second.bin", 5 * 1024 * 1024 + 7}});
    ASSERT_FALSE(engineNick.empty());
    const char* const names[] = {"first.bin", "second.bin"};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_EQ("200", status("/downloads/add?" + magnet(hashes[i], names[i], contents[i].size())));
        if (i == 1) {
            ASSERT_TRUE(onEngineLoop([] { DownloadManager::instance()->takeSlots(); }));
        }
        // Well below the client's refusals and the engine's idle time-out
        // that a second connection would wait for.
        ASSERT_TRUE(waitUntil([&] { return completed(hashes[i]); }))
            << get(withToken("/downloads/list")).body;
        EXPECT_TRUE(contents[i] == readFile(downloaded(names[i]))) << "the file differs from the source";
        if (i == 0) {
            ASSERT_TRUE(stopSchedulerTimer());
        }
    }
    EXPECT_EQ(1u, connectionRequests(*hub, engineNick, CLIENT_NICK));
}

TEST_P(DownloadFromEachClientTest, OneSourceGetsPiecesFarLargerThanTheSmallest) {
    const size_t size = 32 * 1024 * 1024 + 5;
    ASSERT_FALSE(startSharing({{"alone.bin", size}}).empty());
    const TTHValue tth = hashes[0];
    ASSERT_EQ("200", status("/downloads/add?" + magnet(tth, "alone.bin", size)));
    ASSERT_TRUE(waitUntil([&] { return !progress(tth).queued; }))
        << get(withToken("/downloads/list")).body;
    ASSERT_TRUE(completed(tth));
    EXPECT_TRUE(contents[0] == readFile(downloaded("alone.bin")));
    // Every finished piece merges into one at offset 0; the pieces must
    // still grow with what is there.
    uint64_t largest = 0;
    for (const Piece& piece : pieceLog->of(tth))
        largest = std::max(largest, piece.second);
    EXPECT_GE(largest, 16u * SMALLEST_PIECE);
}

INSTANTIATE_TEST_SUITE_P(Clients, DownloadFromEachClientTest,
                         ::testing::Values(RealClient::Eiskaltdcpp, RealClient::Ncdc), testNameOf);

TEST_F(DownloadOneRealSourceTest, PlayOfANewFileStartsFromTheClientAndSeeksAheadOfTheDownload) {
    const size_t size = 32 * 1024 * 1024 + 3;
    ASSERT_FALSE(startSharing({{"film.bin", size}}).empty());
    const TTHValue tth = hashes[0];
    const std::string& bytes = contents[0];

    const http_test::Answer start = fetch(play(tth, size, "bytes=0-1048575"));
    ASSERT_EQ("HTTP/1.1 206 Partial Content", start.statusLine) << start.raw.substr(0, 300);
    EXPECT_TRUE(bytes.substr(0, 1048576) == start.body) << "the first megabyte differs from the source";

    // With no reader left, the memory-only download holds what its buffer
    // allows from the start of the file, far below three quarters.
    const uint64_t seek = size / 4 * 3;
    const Progress before = progress(tth);
    ASSERT_TRUE(before.queued);
    ASSERT_LT(before.written, seek - BUFFER);

    const http_test::Answer ahead = fetch(play(tth, size, "bytes=" + std::to_string(seek) + "-"));
    ASSERT_EQ("HTTP/1.1 206 Partial Content", ahead.statusLine) << ahead.raw.substr(0, 300);
    EXPECT_EQ("bytes " + std::to_string(seek) + "-" + std::to_string(size - 1) + "/" + std::to_string(size),
              ahead.header("Content-Range"));
    EXPECT_TRUE(bytes.substr(seek) == ahead.body) << "the last quarter differs from the source";
    EXPECT_EQ(1u, connectionRequests(*hub, waitEngineOnline({CLIENT_NICK}), CLIENT_NICK));
}

// The client uploads at THROTTLE_KIB KiB/s, and the engine's read-ahead
// window is small: the pieces after it would otherwise be the largest,
// far longer than their time-out allows at that speed.
const int THROTTLE_KIB = 128;
const int32_t SMALL_BUFFER = 256 * 1024;
// What the client sends in three times DownloadManager::PIECE_MAX_SECONDS
// at the throttle. It sends each second's share in a burst, so a piece
// can seem up to twice as fast as the throttle, and the next piece is cut
// for that speed; the largest pieces of the old sizing were far larger.
const uint64_t RATE_BOUND =
    static_cast<uint64_t>(3 * DownloadManager::PIECE_MAX_SECONDS * THROTTLE_KIB * 1024);

class DownloadSlowSourceTest : public DownloadOneRealSourceTest {
protected:

    std::vector<engine_test::SettingValue> settings() const override {
        std::vector<engine_test::SettingValue> values = DownloadOneRealSourceTest::settings();
        for (engine_test::SettingValue& value : values)
            if (value.tag == "DownloadBufferSize")
                value.value = std::to_string(SMALL_BUFFER);
        return values;
    }

    void expectPiecesWithinTheRateBound(const TTHValue& tth) {
        const std::vector<Piece> pieces = pieceLog->of(tth);
        ASSERT_FALSE(pieces.empty());
        for (const Piece& piece : pieces)
            EXPECT_LE(piece.second, RATE_BOUND) << "piece at " << piece.first;
    }
};

TEST_F(DownloadSlowSourceTest, SlowSourceIsNeverCutOffAndItsPiecesLastSeconds) {
    const size_t size = 1536 * 1024 + 9;
    const std::string engineNick = startSharing({{"slow.bin", size}}, THROTTLE_KIB);
    ASSERT_FALSE(engineNick.empty());
    const TTHValue tth = hashes[0];
    ASSERT_EQ("200", status("/downloads/add?" + magnet(tth, "slow.bin", size)));
    ASSERT_TRUE(waitUntil([&] { return !progress(tth).queued; }))
        << get(withToken("/downloads/list")).body;
    ASSERT_TRUE(completed(tth));
    EXPECT_TRUE(contents[0] == readFile(downloaded("slow.bin")));
    // A piece cut off at its time-out closes the connection, and the
    // engine would have to ask the client to connect again.
    EXPECT_EQ(1u, connectionRequests(*hub, engineNick, CLIENT_NICK));
    expectPiecesWithinTheRateBound(tth);
}

TEST_F(DownloadSlowSourceTest, ReaderMovingAheadGetsThePieceAfterTheOneRunning) {
    const size_t size = 3 * 1024 * 1024 + 1;
    ASSERT_FALSE(startSharing({{"film.bin", size}}, THROTTLE_KIB).empty());
    const TTHValue tth = hashes[0];
    ASSERT_EQ("200", status("/downloads/add?" + magnet(tth, "film.bin", size)));
    // The window is full, so the piece running is the largest the
    // connection's speed allows.
    ASSERT_TRUE(waitUntil([&] { return progress(tth).written > SMALL_BUFFER; }));

    const uint64_t seek = 2 * 1024 * 1024 + 3;
    const uint64_t length = 64 * 1024;
    http_test::RawClient stream(port);
    const size_t askedBefore = pieceLog->of(tth).size();
    ASSERT_TRUE(stream.send(play(
        tth, size, "bytes=" + std::to_string(seek) + "-" + std::to_string(seek + length - 1))));
    ASSERT_TRUE(waitUntil([&] { return progress(tth, seek).readable >= length; }));
    // The one connection runs one piece at a time: from the request until
    // the first piece of the range is asked, the only piece asked elsewhere
    // is one that began while the request was on its way.
    const std::vector<Piece> pieces = pieceLog->of(tth);
    size_t elsewhere = 0;
    bool rangeAsked = false;
    for (size_t i = askedBefore; i < pieces.size() && !rangeAsked; ++i) {
        if (pieces[i].first < seek + length && pieces[i].first + pieces[i].second > seek)
            rangeAsked = true;
        else
            ++elsewhere;
    }
    EXPECT_TRUE(rangeAsked);
    EXPECT_LE(elsewhere, 1u);

    http_test::Answer answer;
    ASSERT_TRUE(stream.readAnswer(answer));
    ASSERT_EQ("HTTP/1.1 206 Partial Content", answer.statusLine) << answer.raw.substr(0, 300);
    EXPECT_TRUE(contents[0].substr(seek, length) == answer.body)
        << "the range differs from the source";
    expectPiecesWithinTheRateBound(tth);
}

} // namespace
} // namespace download_test
