#pragma once

// The "/play" fixture: the download manager on its loop with NMDC peers on
// 127.0.0.1 (see DownloadTestPeer.h) and the local HTTP API listening on
// 127.0.0.1 on that same loop.

#include <dirent.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/http/HTTPClient.h"
#include "clients/http/HTTPTestSupport.h"
#include "downloads/DownloadTestPeer.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFileManager.h"

namespace http_play_test {

using chunk_test::writeFile;
using http_test::Answer;
using http_test::RawClient;

// The names in a folder; none when it is missing.
inline std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

// A reader's thread of its own, so that the test can serve the peer while
// the player reads.
class PlayerThread {
public:
    PlayerThread(uint16_t port, const std::string& text) {
        worker = std::thread([this, port, text] {
            RawClient connection(port);
            ok =
                connection.send(text) && connection.readAnswer(answer) && connection.closedByPeer();
            done = true;
        });
    }
    ~PlayerThread() { join(); }
    void join() {
        if (worker.joinable())
            worker.join();
    }

    std::atomic<bool> done{false};
    bool ok = false;
    Answer answer;

private:
    std::thread worker;
};

class HTTPPlayTest : public download_test::DownloadManagerTest {
protected:
    void SetUp() override {
        DownloadManagerTest::SetUp();
        if (HasFatalFailure())
            return;
        Settings::instance()->set(Settings::SEARCH_TIMEOUT, 1);
        ASSERT_TRUE(runner.call([&] {
            http = std::make_unique<HTTPClient>();
            http->setPoller(&poller);
        }));
        // A client on its own does not tell which port it bound: it gets a
        // port that was free a moment ago, and is asked whether it is there.
        for (int attempt = 0; attempt < 5 && httpPort == 0; ++attempt) {
            const uint16_t wanted = engine_test::freePort();
            Settings::instance()->set(Settings::HTTP_PORT, wanted);
            ASSERT_TRUE(runner.call([&] { http->Start(); }));
            if (answersVersion(wanted))
                httpPort = wanted;
        }
        ASSERT_NE(0, httpPort);
    }

    bool answersVersion(uint16_t port) {
        RawClient connection(port);
        Answer answer;
        return connection.isConnected() &&
               connection.send(request("/version?auth_token=" + http->AuthToken())) &&
               connection.readAnswer(answer) && answer.statusLine == "HTTP/1.1 200 OK";
    }

    void TearDown() override {
        runner.call([&] {
            http->Stop();
            http.reset();
        });
        Settings::instance()->set(Settings::SEARCH_TIMEOUT, 10);
        Settings::instance()->set(Settings::HTTP_PORT, 0);
        DownloadManagerTest::TearDown();
    }

    // A file of the test's own, shared under its real TTH.
    TTHValue share(const std::string& bytes) {
        const std::string path = home.path() + "shared.bin";
        writeFile(path, bytes);
        const TTHValue hash = tthOf(bytes);
        bool added = false;
        runner.call([&] {
            added = ShareManager::instance()->Add("shared.bin", Path(path, Path::TYPE_FILE), hash,
                                                  bytes.size());
        });
        EXPECT_TRUE(added);
        return hash;
    }

    std::string target(const TTHValue& hash, uint64_t xl, const std::string& extra = "") {
        return "/play?xt=urn:tree:tiger:" + hash.toBase32() +
               "&dn=film.avi&xl=" + std::to_string(xl) + extra + "&auth_token=" + http->AuthToken();
    }

    static std::string request(const std::string& path, const std::string& range = "",
                               const std::string& method = "GET") {
        std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!range.empty())
            text += "Range: " + range + "\r\n";
        return text + "\r\n";
    }

    // One request on a connection of its own; the connection must close
    // after the answer.
    Answer play(const std::string& text) {
        RawClient connection(httpPort);
        Answer answer;
        EXPECT_TRUE(connection.send(text));
        EXPECT_TRUE(connection.readAnswer(answer)) << text;
        EXPECT_TRUE(connection.closedByPeer()) << text;
        EXPECT_EQ("", connection.unread()) << text;
        return answer;
    }

    size_t queued() {
        size_t count = 0;
        runner.call([&] { count = manager->getQueue().size(); });
        return count;
    }

    Download::DownloadPriority priorityOf(const TTHValue& hash) {
        Download::DownloadPriority priority = Download::PRIORITY_COUNT;
        runner.call([&] {
            if (const Download* download = manager->getDownload(hash))
                priority = download->Priority();
        });
        return priority;
    }

    // The peer answers the engine's requests until the player's stream
    // ends, and the stream must end as a whole answer; its status and body
    // are the caller's to check.
    void serveUntilPlayed(download_test::Peer& peer, PlayerThread& player, const TTHValue& hash, const std::string& bytes) {
        ASSERT_TRUE(serve(peer, hash.toBase32(), bytes, [&] { return player.done.load(); }));
        player.join();
        ASSERT_TRUE(player.ok);
    }

    bool streamsAre(uint32_t count) {
        return runner.waitFor([&] { return UploadManager::instance()->runningUploads() == count; });
    }

    std::unique_ptr<HTTPClient> http;
    uint16_t httpPort = 0;
};

} // namespace http_play_test
