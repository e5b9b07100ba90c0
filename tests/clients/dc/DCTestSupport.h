#pragma once

// A client-to-client listener on its own loop with a private HOME, a test
// double of the download side, and an NMDC peer over a blocking loopback
// socket. Everything listens and connects on 127.0.0.1 only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Path.h"
#include "Settings.h"
#include "TTHValue.h"
#include "clients/dc/DCClient.h"
#include "clients/dc/DCConnection.h"
#include "clients/dc/DownloadManagerInterface.h"
#include "downloads/Download.h"
#include "downloads/DownloadChunk.h"
#include "netcore/Poller.h"
#include "share/ShareManager.h"
#include "support/DownloadTestHome.h"
#include "support/LoopRunner.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFileManager.h"

namespace dc_test {

using namespace std::chrono_literals;

const uint32_t LOOPBACK = 0x7f000001;

// 39 base32 characters, different for each n below 676.
inline TTHValue tth(int n) {
    std::string text(TTHValue::TEXT_LENGTH, 'Q');
    text[37] = static_cast<char>('A' + n / 26 % 26);
    text[38] = static_cast<char>('A' + n % 26);
    return TTHValue(text);
}

// A DCClient that remembers why each connection closed.
class TestDCClient : public DCClient {
public:
    using DCClient::DeleteConnection;
    void DeleteConnection(TCPBufferedSocket* sock) override {
        if (sock)
            closed.push_back(sock->getDeleteReason());
        DCClient::DeleteConnection(sock);
    }

    // The open connections, in descriptor order.
    std::vector<DCConnection*> open() const {
        std::vector<DCConnection*> list;
        for (const auto& entry : connections)
            if (auto* connection = dynamic_cast<DCConnection*>(entry.second))
                list.push_back(connection);
        return list;
    }
    DCConnection* only() const {
        const std::vector<DCConnection*> list = open();
        return list.size() == 1 ? list.front() : nullptr;
    }

    std::vector<std::string> closed;
};

// The download side as the connection sees it: the nicks it wants, the
// downloads it knows, and what the connection told it. Pieces are written
// and given back through their Download, as the download manager does.
class FakeDownloads : public DownloadManagerInterface {
public:
    void addConnection(DCConnection* aConnection) override { added.push_back(aConnection); }
    void delConnection(DCConnection* aConnection) override {
        ++deleted;
        if (aConnection->hasDownloadChunk())
            ReleaseChunk(aConnection->getDownloadChunk());
        for (auto it = added.begin(); it != added.end(); ++it)
            if (*it == aConnection) {
                added.erase(it);
                break;
            }
    }
    bool HasClient(const std::string& aNick) const override {
        for (DCConnection* connection : added)
            if (connection->Nick() == aNick)
                return true;
        return false;
    }
    bool isRequiredForDownload(const std::string& aNick) const override { return sources.count(aNick) != 0; }
    Download* getDownload(const TTHValue& aTTH) const override {
        auto found = downloads.find(aTTH);
        return found == downloads.end() ? nullptr : found->second;
    }
    void WriteChunk(DownloadChunk* aChunk) override {
        ++written;
        DCConnection* connection = aChunk->getConnection();
        unbind(aChunk);
        Download* download = aChunk->getDownload();
        download->WriteChunk(aChunk);
        // The manager hands the freed connection its next piece at once.
        if (bindNextAfterWrite && connection)
            bind(connection, download);
    }
    void ReleaseChunk(DownloadChunk* aChunk) override {
        ++released;
        unbind(aChunk);
        aChunk->getDownload()->ReleaseChunk(aChunk);
    }

    // Cuts the download's next piece and binds it, which sends the request.
    DownloadChunk* bind(DCConnection* aConnection, Download* aDownload) {
        DownloadChunk* piece = aDownload->AcquireChunk();
        if (!piece)
            return nullptr;
        piece->setConnection(aConnection);
        aConnection->setDownloadChunk(piece);
        return piece;
    }

    std::set<std::string> sources;
    std::map<TTHValue, Download*> downloads;
    bool bindNextAfterWrite = false;
    std::vector<DCConnection*> added;
    int written = 0;
    int released = 0;
    int deleted = 0;

private:
    static void unbind(DownloadChunk* aChunk) {
        if (DCConnection* connection = aChunk->getConnection())
            connection->unsetDownloadChunk();
        aChunk->unsetConnection();
    }
};

// The other user's client: NMDC over a blocking socket whose reads give up
// after the limit, so a missing answer fails a test instead of hanging it.
class Peer {
public:
    // source: the loopback address it connects from (any 127.x.y.z needs
    // no set-up); 0 leaves the choice to the kernel (127.0.0.1).
    explicit Peer(uint16_t port, std::chrono::milliseconds limit = 10s, uint32_t source = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source != 0) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(source);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0)
                return;
        }
        timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(LOOPBACK);
        sin.sin_port = htons(port);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0;
    }
    ~Peer() {
        if (fd >= 0)
            ::close(fd);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool send(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t sent = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            done += static_cast<size_t>(sent);
        }
        return true;
    }

    // The next command through its "|"; empty on end of file or time-out.
    std::string command() {
        std::string text;
        while (true) {
            const size_t bar = pending.find('|');
            if (bar != std::string::npos) {
                text = pending.substr(0, bar + 1);
                pending.erase(0, bar + 1);
                return text;
            }
            if (!receive())
                return std::string();
        }
    }

    // Exactly n bytes after what commands took; false on end of file or
    // time-out.
    bool bytes(size_t n, std::string& out) {
        while (pending.size() < n)
            if (!receive())
                return false;
        out = pending.substr(0, n);
        pending.erase(0, n);
        return true;
    }

    // True when the engine closes the connection within the limit;
    // whatever arrives before is kept.
    bool closedByEngine() {
        while (receive()) {
        }
        return eof;
    }

    // Nothing arrives for the given time and the connection stays open.
    bool quietFor(std::chrono::milliseconds time) {
        pollfd pfd{fd, POLLIN, 0};
        return pending.empty() && ::poll(&pfd, 1, static_cast<int>(time.count())) == 0;
    }

    // Reads whatever arrives for up to the given time; the bytes received.
    size_t drainFor(std::chrono::steady_clock::time_point until) {
        size_t total = pending.size();
        pending.clear();
        char buffer[65536];
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return total;
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) != 1)
                continue;
            const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
            if (got <= 0)
                return total;
            total += static_cast<size_t>(got);
        }
    }

    // The opening lines both sides send, from the peer: the engine must
    // have sent its own $MyNick and $Lock, and answers the $Lock with its
    // $Supports, $Direction and $Key. Returns the engine's $Direction.
    std::string openAs(const std::string& nick) {
        send("$MyNick " + nick + "|$Lock EXTENDEDPROTOCOLABCABCABCABCABCABC Pk=peer|");
        engineOpening.clear();
        for (int i = 0; i < 5; ++i)
            engineOpening.push_back(command());
        return engineOpening[3];
    }

    // A whole handshake in which the peer downloads (the engine uploads).
    bool handshakeAsDownloader(const std::string& nick = "peer") {
        openAs(nick);
        return send("$Direction Download 30000|$Key peerkey|");
    }

    int fd = -1;
    bool connected = false;
    bool eof = false;
    std::string pending;
    std::vector<std::string> engineOpening;

private:
    bool receive() {
        if (eof)
            return false;
        char buffer[65536];
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        // A close with input the engine never read arrives as a reset.
        if (got == 0 || (got < 0 && errno == ECONNRESET))
            eof = true;
        if (got <= 0)
            return false;
        pending.append(buffer, static_cast<size_t>(got));
        return true;
    }
};

// A DCClient listening on 127.0.0.1 on a loop of its own, with a private
// HOME and the upload registry, share and virtual files of that HOME.
// Engine objects are touched through runner.call / runner.waitFor only.
class DCTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings* settings = Settings::instance();
        settings->set(Settings::BIND_ADDRESS, "127.0.0.1");
        DCClient::Timing timing;
        timing.handshake = {5, 0};
        // Connections of these tests may wait before their first byte as
        // long as for their handshake.
        timing.silent = timing.handshake;
        timing.idle = {30, 0};
        client.setTiming(timing);
        client.setDownloadManager(&downloads);
        client.setPoller(&poller);
        ASSERT_TRUE(client.InitTCPPort(0));
        port = client.getTCPPort();
        ASSERT_NE(0, port);
        UploadManager::instance()->setPoller(&poller);
        // The file lists are built off the loop, as in the engine; the
        // share thread itself is not needed.
        ShareManager::instance()->startFileLists(&poller);
        runner.start();
    }

    void TearDown() override {
        runner.stop();
        // Connections go (releasing their uploads and pieces, through the
        // download double) before the singletons they use.
        clientHolder.reset();
        for (auto& entry : ownedDownloads)
            entry.reset();
        UploadManager::deleteInstance();
        ShareManager::deleteInstance();
        VirtualFileManager::deleteInstance();
        Settings* settings = Settings::instance();
        settings->set(Settings::UPLOAD_SPEED, int64_t{0});
        settings->set(Settings::UPLOAD_SLOTS, 30);
        settings->set(Settings::ENABLE_SEND_FILELIST, 1);
        settings->set(Settings::BIND_ADDRESS, "0.0.0.0");
    }

    // Shares a file on disk under the given TTH, without hashing it.
    void share(const std::string& name, const std::string& path, const TTHValue& aTTH, uint64_t size) {
        ASSERT_TRUE(runner.call([&] {
            EXPECT_TRUE(ShareManager::instance()->Add(name, Path(path, Path::TYPE_FILE), aTTH, size));
        }));
    }

    // A sparse file of aSize bytes, shared as "big" under tth(9).
    TTHValue shareBig(uint64_t aSize) {
        const std::string path = home.path() + "big.bin";
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(0, ::ftruncate(fd, static_cast<off_t>(aSize)));
        ::close(fd);
        share("big", path, tth(9), aSize);
        return tth(9);
    }

    std::string file(const std::string& name, const std::string& content) {
        const std::string path = home.path() + name;
        FILE* out = std::fopen(path.c_str(), "wb");
        if (out) {
            std::fwrite(content.data(), 1, content.size(), out);
            std::fclose(out);
        }
        return path;
    }

    // A memory-only download known to the download side; the fixture owns it.
    Download* addDownload(const TTHValue& aTTH, uint64_t size) {
        Download* made = nullptr;
        EXPECT_TRUE(runner.call([&] {
            ownedDownloads.emplace_back(
                new Download(aTTH, "file.bin", size, Poller::GetCurrentTime(), Download::PRIORITY_NORMAL));
            made = ownedDownloads.back().get();
            downloads.downloads[aTTH] = made;
        }));
        return made;
    }

    // Waits until the peer's connection has been handed over.
    DCConnection* waitDecided() {
        DCConnection* found = nullptr;
        runner.waitFor([&] {
            found = client.only();
            return found && found->State() == DCConnection::Decided;
        });
        return found;
    }

    std::vector<std::string> closedReasons() {
        std::vector<std::string> reasons;
        runner.call([&] { reasons = client.closed; });
        return reasons;
    }

    bool waitClosedWith(const std::string& reason) {
        return runner.waitFor([&] {
            for (const std::string& r : client.closed)
                if (r == reason)
                    return true;
            return false;
        });
    }

    DownloadTestHome home;
    Poller poller;
    LoopRunner runner{poller};
    FakeDownloads downloads;
    std::unique_ptr<TestDCClient> clientHolder{new TestDCClient()};
    TestDCClient& client = *clientHolder;
    std::vector<std::unique_ptr<Download>> ownedDownloads;
    uint16_t port = 0;
};

} // namespace dc_test
