// A memory-only "/play" stream of a file far larger than the download
// buffer, served piece by piece by an NMDC peer on 127.0.0.1: while the
// player holds off, the engine must stop fetching once its buffer is full;
// while the player reads as fast as it can, chunks behind it must go. The
// chunks kept in memory stay within the buffer all the way through.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/http/HTTPPlayTestSupport.h"

namespace {

using http_play_test::entries;

const uint64_t MIB = 1024 * 1024;
const uint64_t FILE_SIZE = 64 * MIB;
const int32_t BUFFER_SIZE = static_cast<int32_t>(4 * MIB);
const int32_t MAX_CHUNK = static_cast<int32_t>(MIB);
const int32_t MIN_CHUNK = 64 * 1024;
// The buffer, plus the chunk being fetched and the chunk the player is
// inside of, which starts before its window and must stay.
const uint64_t MEMORY_BOUND =
    static_cast<uint64_t>(BUFFER_SIZE) + 2 * static_cast<uint64_t>(MAX_CHUNK);

// The file's content, made from the offset so that neither side of the
// test ever holds the whole file.
char byteAt(uint64_t offset) {
    return static_cast<char>((offset * 131 + 17) % 251);
}

std::string bytesAt(uint64_t offset, uint64_t length) {
    std::string bytes(static_cast<size_t>(length), '\0');
    for (uint64_t i = 0; i < length; ++i)
        bytes[static_cast<size_t>(i)] = byteAt(offset + i);
    return bytes;
}

// The player: sends the request, then holds off reading until let go, so
// that the engine runs ahead of it until the download buffer is full; from
// then on it reads as fast as the engine sends, checking each byte on
// arrival instead of keeping it. Its own thread, so that the test can serve
// the peer meanwhile.
class StreamingPlayer {
public:
    StreamingPlayer(uint16_t port, const std::string& request) {
        worker = std::thread([this, port, request] { run(port, request); });
    }
    ~StreamingPlayer() {
        letGo();
        join();
    }
    void letGo() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            reading = true;
        }
        wake.notify_all();
    }
    void join() {
        if (worker.joinable())
            worker.join();
    }

    std::atomic<bool> done{false};
    // Valid after join.
    std::string header;
    uint64_t received = 0;
    uint64_t firstWrongByte = UINT64_MAX;
    bool closedByPeer = false;

private:
    void run(uint16_t port, const std::string& request) {
        engine_test::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr = engine_test::loopback(port);
        if (fd.get() >= 0 &&
            ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size()) &&
            waitUntilLetGo())
            readAll(fd.get());
        done = true;
    }

    bool waitUntilLetGo() {
        std::unique_lock<std::mutex> lock(mutex);
        return wake.wait_for(lock, LoopRunner::DEFAULT_TIMEOUT, [this] { return reading; });
    }

    void readAll(int fd) {
        std::vector<char> buffer(256 * 1024);
        bool inBody = false;
        for (;;) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(LoopRunner::DEFAULT_TIMEOUT.count())) != 1)
                return;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                closedByPeer = n == 0;
                return;
            }
            size_t bodyStart = 0;
            if (!inBody) {
                header.append(buffer.data(), static_cast<size_t>(n));
                const size_t end = header.find("\r\n\r\n");
                if (end == std::string::npos)
                    continue;
                inBody = true;
                bodyStart = static_cast<size_t>(n) - (header.size() - end - 4);
                header.resize(end + 4);
            }
            check(buffer.data() + bodyStart, static_cast<size_t>(n) - bodyStart);
        }
    }

    void check(const char* bytes, size_t length) {
        for (size_t i = 0; i < length; ++i)
            if (firstWrongByte == UINT64_MAX && bytes[i] != byteAt(received + i))
                firstWrongByte = received + i;
        received += length;
    }

    std::mutex mutex;
    std::condition_variable wake;
    bool reading = false;
    std::thread worker;
};

class HTTPPlayMemoryTest : public http_play_test::HTTPPlayTest {
protected:
    void SetUp() override {
        HTTPPlayTest::SetUp();
        DownloadTestHome::setBufferSize(BUFFER_SIZE);
        DownloadTestHome::setMinChunk(MIN_CHUNK);
        DownloadTestHome::setMaxChunk(MAX_CHUNK);
    }

    // Hashed from a file written piece by piece, removed afterwards.
    TTHValue hashOfContent() {
        const std::string path = home.path() + "hash-input";
        {
            std::ofstream out(path, std::ios::binary);
            for (uint64_t offset = 0; offset < FILE_SIZE; offset += MIB)
                out << bytesAt(offset, MIB);
        }
        const TTHValue hash = TTHValue::calculate(Path(path, Path::TYPE_FILE));
        std::remove(path.c_str());
        return hash;
    }

    // Bytes of chunks the file of the TTH's download holds in memory.
    uint64_t memoryHeld(const TTHValue& hash) {
        uint64_t bytes = 0;
        EXPECT_TRUE(runner.call([&] {
            if (const Download* download = manager->getDownload(hash))
                bytes = VirtualFileManager::instance()->MemorySize(download->getFileHandle());
        }));
        return bytes;
    }

    // Whether the engine still fetches the piece at the offset; else it is
    // written, and the engine either asked for the next one at once or
    // waits for the player to make room. Loop thread (a waitFor predicate).
    bool fetching(const TTHValue& hash, uint64_t offset) {
        const Download* download = manager->getDownload(hash);
        if (!download)
            return false;
        for (const auto& entry : download->Chunks())
            if (entry.second->getChunk()->Offset() == offset)
                return true;
        return false;
    }

    bool asksForMore(const TTHValue& hash) {
        bool asks = false;
        EXPECT_TRUE(runner.call([&] {
            const Download* download = manager->getDownload(hash);
            asks = download && !download->Chunks().empty();
        }));
        return asks;
    }

    // Answers each request of the peer, sampling the memory held right after
    // it arrives (the engine has just taken the chunk it asks for) and, while
    // the player holds off, after each piece is written. The player is let go
    // once the engine stops asking: its buffer is full. After the file's
    // last piece the engine needs nothing more for this player.
    bool serveSampling(download_test::Peer& peer, const TTHValue& hash, StreamingPlayer& player,
                       uint64_t& peak, size_t& samples) {
        const std::string tth = hash.toBase32();
        bool holding = true;
        auto sample = [&] {
            peak = std::max(peak, memoryHeld(hash));
            ++samples;
            return peak <= MEMORY_BOUND ||
                   (ADD_FAILURE() << peak << " bytes held at sample " << samples, false);
        };
        while (!player.done) {
            download_test::Request request;
            const std::string text = peer.command();
            if (player.done)
                return true;
            if (!download_test::parseRequest(text, request) || request.tth != tth ||
                request.start < 0 || request.bytes <= 0 ||
                static_cast<uint64_t>(request.start + request.bytes) > FILE_SIZE) {
                ADD_FAILURE() << "request: " << text;
                return false;
            }
            if (!sample())
                return false;
            const auto start = static_cast<uint64_t>(request.start);
            const auto length = static_cast<uint64_t>(request.bytes);
            if (!peer.send("$ADCSND file TTH/" + tth + " " + std::to_string(start) + " " +
                           std::to_string(length) + "|" + bytesAt(start, length)))
                return false;
            if (start + length == FILE_SIZE) {
                player.letGo();
                return runner.waitFor([&] { return player.done.load(); });
            }
            if (!holding)
                continue;
            if (!runner.waitFor([&] { return !fetching(hash, start); }))
                return false;
            if (!sample())
                return false;
            if (!asksForMore(hash)) {
                holding = false;
                player.letGo();
            }
        }
        return true;
    }
};

TEST_F(HTTPPlayMemoryTest, NoDiskStreamOfALargeFileKeepsOnlyTheBufferInMemory) {
    const TTHValue hash = hashOfContent();
    addSources(hash, {"peer"});
    StreamingPlayer player(httpPort, request(target(hash, FILE_SIZE, "&nodisk=1")));
    ASSERT_TRUE(streamsAre(1));
    auto peer = connectSource("peer");

    uint64_t peak = 0;
    size_t samples = 0;
    ASSERT_TRUE(serveSampling(*peer, hash, player, peak, samples));
    player.join();

    EXPECT_LE(peak, MEMORY_BOUND) << "peak of " << samples << " samples";
    EXPECT_GE(peak, static_cast<uint64_t>(BUFFER_SIZE))
        << "the engine stops reading for a player that does not read, so the buffer fills";
    EXPECT_GE(samples, FILE_SIZE / static_cast<uint64_t>(MAX_CHUNK))
        << "pieces are never larger than the largest chunk";
    EXPECT_EQ(0u, player.header.find("HTTP/1.1 200 OK\r\n")) << player.header;
    EXPECT_NE(std::string::npos,
              player.header.find("\r\nContent-Length: " + std::to_string(FILE_SIZE) + "\r\n"))
        << player.header;
    EXPECT_EQ(FILE_SIZE, player.received);
    EXPECT_EQ(UINT64_MAX, player.firstWrongByte);
    EXPECT_TRUE(player.closedByPeer);
    EXPECT_TRUE(entries(home.downloads()).empty());
    EXPECT_TRUE(entries(home.incomplete()).empty());
}

} // namespace
