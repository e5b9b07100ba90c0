// A "/play" stream beside a running download is paced, so a player reading
// as fast as it can leaves the loop to the download; with no download
// running it is not. The upload registry's clock stands still, so what the
// stream may send is exact.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "clients/http/HTTPConnection.h"
#include "clients/http/HTTPPlayTestSupport.h"
#include "uploads/CreditClock.h"
#include "uploads/Upload.h"

namespace {

using http_play_test::HTTPPlayTest;
using http_play_test::PlayerThread;

class HTTPPlayPaceTest : public HTTPPlayTest {
protected:
    void TearDown() override {
        runner.call([] { UploadManager::instance()->setClock({}); });
        HTTPPlayTest::TearDown();
    }

    void stopClockAt(int64_t usec) {
        ASSERT_TRUE(runner.call([usec] {
            UploadManager::instance()->setClock([usec] {
                return timeval{static_cast<time_t>(usec / CreditClock::USEC_PER_SEC),
                               static_cast<suseconds_t>(usec % CreditClock::USEC_PER_SEC)};
            });
        }));
    }

    // The API connection that carries a stream; loop thread.
    UploadConnection* streamConnection() const {
        for (int fd = 0; fd < 65536; ++fd)
            if (auto* connection = dynamic_cast<UploadConnection*>(http->GetClient(fd)))
                if (connection->GetUpload())
                    return connection;
        return nullptr;
    }

    // The stream has sent `bytes` of its body and waits for its pace.
    bool streamWaitsAfter(uint64_t bytes) {
        return runner.waitFor([&] {
            const UploadConnection* connection = streamConnection();
            return connection && connection->waitsForCredit() &&
                   connection->GetUpload()->Uploaded() == bytes;
        });
    }

    size_t busyDownloadConnections() {
        size_t busy = 0;
        runner.call([&] { busy = manager->Slots(); });
        return busy;
    }
};

TEST_F(HTTPPlayPaceTest, StreamBesideARunningDownloadIsPacedAndRunsFreeOnceItEnds) {
    const uint64_t chunk = HTTPConnection::STREAM_WRITE_CHUNK;
    // The stream's bytes when it has spent all it earned in usec, idle
    // credit included.
    const auto chunksEarnedIn = [&](int64_t usec) -> uint64_t {
        return usec * HTTPConnection::STREAM_RATE_BESIDE_DOWNLOADS / CreditClock::USEC_PER_SEC /
               chunk * chunk;
    };
    const std::string film = content(24 * 1024 * 1024, 3);
    const TTHValue filmHash = share(film);

    // A download whose source took its request and holds the answer back.
    const std::string other = content(1024 * 1024, 4);
    const TTHValue otherHash = tthOf(other);
    ASSERT_NE(nullptr, add(otherHash, other.size(), "other.avi"));
    addSources(otherHash, {"held"});
    auto source = connectSource("held");
    download_test::Request request;
    ASSERT_TRUE(download_test::parseRequest(source->command(), request));
    ASSERT_EQ(1u, busyDownloadConnections());

    const int64_t start = 1000 * CreditClock::USEC_PER_SEC;
    stopClockAt(start);
    PlayerThread player(httpPort, this->request(target(filmHash, film.size())));
    // An idle stream's credit, in whole steps; then nothing while time
    // stands still.
    uint64_t expected = chunksEarnedIn(HTTPConnection::STREAM_IDLE_CREDIT_USEC);
    ASSERT_GT(expected, 0u);
    ASSERT_TRUE(streamWaitsAfter(expected));
    // Time moves on by 40 ms: that much more, in whole steps.
    stopClockAt(start + 40000);
    expected = chunksEarnedIn(HTTPConnection::STREAM_IDLE_CREDIT_USEC + 40000);
    ASSERT_TRUE(streamWaitsAfter(expected));
    EXPECT_LT(expected, film.size());

    // The download ends; the stream sends the rest at once, clock or not.
    ASSERT_TRUE(runner.call([&] { manager->delDownload(otherHash); }));
    source.reset();
    ASSERT_TRUE(runner.waitFor([&] { return manager->Slots() == 0; }));
    player.join();
    ASSERT_TRUE(player.ok);
    EXPECT_EQ("HTTP/1.1 200 OK", player.answer.statusLine);
    EXPECT_TRUE(player.answer.body == film);
}

} // namespace
