#pragma once

// The download manager on a loop of its own with a real client-to-client
// listener on 127.0.0.1, a stand-in for the hub (connection requests and
// searches are recorded), a clock the test sets, and NMDC peers that
// connect as uploaders and serve $ADCGET requests from a byte string.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DCProtokol.h"
#include "clients/dc/DCTestSupport.h"
#include "downloads/DownloadManager.h"
#include "netcore/TimeUtils.h"
#include "search/SearchManager.h"
#include "share/ShareManager.h"
#include "support/ChunkTestSupport.h"

namespace download_test {

using dc_test::Peer;

// One $ADCGET as the peer read it.
struct Request {
    std::string tth;
    long long start = -1;
    long long bytes = 0;
};

inline bool parseRequest(const std::string& text, Request& request) {
    char tth[64] = {0};
    if (std::sscanf(text.c_str(), "$ADCGET file TTH/%39s %lld %lld|", tth, &request.start,
                    &request.bytes) != 3)
        return false;
    request.tth = tth;
    return true;
}

class DownloadManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An engine run earlier in this process leaves its managers behind,
        // the share's with the share file of that run's home.
        DownloadManager::deleteInstance();
        ShareManager::deleteInstance();
        Settings* settings = Settings::instance();
        settings->set(Settings::BIND_ADDRESS, "127.0.0.1");
        client->setPoller(&poller);
        ASSERT_TRUE(client->InitTCPPort(0));
        port = client->getTCPPort();
        UploadManager::instance()->setPoller(&poller);
        runner.start();
        ASSERT_TRUE(runner.call([&] {
            manager = DownloadManager::instance();
            manager->setHubAccess(hubAccess());
            manager->setClock([this] { return clockNow; });
            manager->setTickInterval(tickInterval);
            manager->Start(&poller);
            client->setDownloadManager(manager);
        }));
    }

    void TearDown() override {
        runner.call([&] {
            if (shareStarted)
                ShareManager::instance()->Stop();
            manager->Stop();
        });
        runner.stop();
        // The connections release their pieces through the manager first.
        client.reset();
        DownloadManager::deleteInstance();
        SearchManager::deleteInstance();
        UploadManager::deleteInstance();
        ShareManager::deleteInstance();
        VirtualFileManager::deleteInstance();
        Settings* settings = Settings::instance();
        settings->set(Settings::BIND_ADDRESS, "0.0.0.0");
        settings->set(Settings::DOWNLOAD_SLOTS, 30);
        settings->set(Settings::DOWNLOAD_SPEED, int64_t{0});
    }

    // The engine is "engine" on the hub; connection requests and searches
    // are recorded, and a search gets no id.
    virtual DownloadManager::HubAccess hubAccess() {
        DownloadManager::HubAccess access;
        access.ownNick = [] { return std::string("engine"); };
        access.requestConnection = [this](const std::string& nick) {
            invited.push_back(nick);
            return hubAccepts;
        };
        access.searchTTH = [this](const TTHValue& tth, bool urgent) {
            searches.push_back(tth.toBase32() + (urgent ? " urgent" : ""));
            return std::string();
        };
        return access;
    }

    void startShare() {
        ASSERT_TRUE(runner.call([&] { ShareManager::instance()->Start(&poller); }));
        shareStarted = true;
    }

    // A peer that has connected (as after a $ConnectToMe) and handed the
    // engine the download direction.
    std::unique_ptr<Peer> connectSource(const std::string& nick) {
        auto peer = std::make_unique<Peer>(port);
        EXPECT_TRUE(peer->connected);
        peer->openAs(nick);
        EXPECT_TRUE(peer->send("$Direction Upload 5|$Key k|"));
        EXPECT_TRUE(runner.waitFor([&] { return manager->HasClient(nick); })) << nick;
        return peer;
    }

    // Answers the peer's requests from the content until the predicate,
    // checked after each piece, holds. False when a request is missing or
    // malformed.
    template <class Done>
    bool serve(Peer& peer, const std::string& tthText, const std::string& content, Done done) {
        auto isDone = [&] {
            bool result = false;
            runner.call([&] { result = done(); });
            return result;
        };
        for (;;) {
            if (isDone())
                return true;
            Request request;
            const std::string text = peer.command();
            if (!parseRequest(text, request) || request.tth != tthText || request.start < 0 ||
                static_cast<size_t>(request.start + request.bytes) > content.size())
                return isDone() || (ADD_FAILURE() << "request: " << text, false);
            const std::string answer =
                "$ADCSND file TTH/" + tthText + " " + std::to_string(request.start) + " " +
                std::to_string(request.bytes) + "|" +
                content.substr(static_cast<size_t>(request.start), static_cast<size_t>(request.bytes));
            if (!peer.send(answer))
                return false;
            // The last piece: the engine asks for nothing more.
            if (static_cast<size_t>(request.start + request.bytes) == content.size())
                return runner.waitFor([&] { return done(); });
        }
    }

    Download* add(const TTHValue& tth, uint64_t size, const std::string& name) {
        Download* download = nullptr;
        EXPECT_TRUE(runner.call(
            [&] { download = manager->addDownload(tth, size, name, Download::PRIORITY_NORMAL); }));
        return download;
    }

    void addSources(const TTHValue& tth, const std::vector<std::string>& nicks) {
        ASSERT_TRUE(runner.call([&] {
            for (const std::string& nick : nicks)
                manager->getSources().AddSource(tth, nick);
        }));
    }

    std::string file(const std::string& name) const { return home.downloads() + name; }

    static std::string content(size_t size, char salt) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 131 + static_cast<size_t>(salt)) % 251);
        return bytes;
    }

    // The real TTH of the bytes, through a file of the test's own.
    TTHValue tthOf(const std::string& bytes) {
        const std::string path = home.path() + "hash-input";
        chunk_test::writeFile(path, bytes);
        return TTHValue::calculate(Path(path, Path::TYPE_FILE));
    }

    DownloadTestHome home;
    Poller poller;
    LoopRunner runner{poller};
    std::unique_ptr<dc_test::TestDCClient> client{new dc_test::TestDCClient()};
    DownloadManager* manager = nullptr;
    uint16_t port = 0;
    // Loop thread only (through runner.call).
    timeval clockNow{1000000, 0};
    // The manager's timer; set before SetUp.
    timeval tickInterval{1, 0};
    std::vector<std::string> invited;
    std::vector<std::string> searches;
    bool hubAccepts = true;
    bool shareStarted = false;
};

} // namespace download_test
