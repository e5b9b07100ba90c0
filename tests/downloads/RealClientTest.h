#pragma once

// The world of the downloads from real Direct Connect clients (from the
// system's packages: eiskaltdcpp-daemon, ncdc) on the test hub, all on
// 127.0.0.1: the engine in this process logged into a hub of the test's
// own with piece sizes the test chooses, and clients that share folders
// and come online beside it.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "File.h"
#include "clients/dc/DaemonPeer.h"
#include "downloads/HubDownloadTestSupport.h"
#include "downloads/RealClientSupport.h"
#include "support/NcdcPeer.h"

namespace download_test {

// The real clients a download test can fetch from.
enum class RealClient { Eiskaltdcpp, Ncdc };

inline const char* programOf(RealClient client) {
    return client == RealClient::Ncdc ? NcdcPeer::PROGRAM : dc_test::DaemonPeer::PROGRAM;
}

inline std::string nameOf(RealClient client) {
    return client == RealClient::Ncdc ? "ncdc" : "eiskaltdcpp";
}

// For a test's name and its parameter in the output.
inline std::string testNameOf(const ::testing::TestParamInfo<RealClient>& info) {
    return nameOf(info.param);
}
inline void PrintTo(RealClient client, std::ostream* out) {
    *out << nameOf(client);
}

class RealClientTest : public HubDownloadTest {
protected:
    void SetUp() override {
        if (::access(programOf(client()), X_OK) != 0)
            GTEST_SKIP() << programOf(client()) << " is not installed";
        HubDownloadTest::SetUp();
    }

    // The client the test fetches from.
    virtual RealClient client() const { return RealClient::Eiskaltdcpp; }

    // The engine's largest and smallest piece.
    virtual int32_t largestPiece() const = 0;
    virtual int32_t smallestPiece() const = 0;

    std::vector<engine_test::SettingValue> settings() const override {
        std::vector<engine_test::SettingValue> values = HubDownloadTest::settings();
        for (engine_test::SettingValue& value : values) {
            if (value.tag == "DownloadMaxChunkSize")
                value.value = std::to_string(largestPiece());
            else if (value.tag == "DownloadMinChunkSize")
                value.value = std::to_string(smallestPiece());
        }
        return values;
    }

    std::string connectionMode() const override { return "active"; }
    std::vector<engine_test::SettingValue> extraSettings() const override {
        if (connectionMode() == "active")
            return {{"ExternalIp", "string", "127.0.0.1"}};
        return {};
    }

    std::string hubUrl() const { return "dchub://127.0.0.1:" + std::to_string(hub->port()); }

    // Starts a search through the API; its id from the "/search/add"
    // answer, empty when none came.
    std::string startSearch(const std::string& query) {
        const http_test::Answer answer = get(withToken(query));
        EXPECT_EQ("HTTP/1.1 200 OK", answer.statusLine) << answer.body;
        const size_t start = answer.body.find("<id>");
        const size_t end = answer.body.find("</id>");
        if (start == std::string::npos || end == std::string::npos)
            return std::string();
        return answer.body.substr(start + 4, end - start - 4);
    }

    // A client sharing shareDir, with folders of its own under the nick's
    // folder, uploading at uploadLimitKiB KiB/s (0: unthrottled); started,
    // not yet on the hub.
    std::unique_ptr<dc_test::DaemonPeer>
    startDaemon(const std::string& nick, const std::string& shareDir, int uploadLimitKiB = 0) {
        return startClient(file(nick + "/"), nick, shareDir, uploadLimitKiB);
    }

    // Waits until the client answers and has hashed its share, then lets
    // it log into the hub: the engine must not search before, as an
    // unanswered search leaves it waiting for its next search.
    void bringOnline(dc_test::DaemonPeer& client, const std::string& nick) {
        ASSERT_TRUE(client.ready()) << client.log();
        ASSERT_TRUE(waitHashed(client)) << client.call("hash.status", "{}");
        client.call("hub.add", "{\"huburl\":\"" + hubUrl() + "\",\"enc\":\"\"}");
        ASSERT_TRUE(hub->online(nick)) << client.log();
        client.waitUntilThrottled();
    }

    // ncdc sharing shareDir, its session folder under the nick's folder.
    std::unique_ptr<NcdcPeer> startNcdc(const std::string& nick, const std::string& shareDir) {
        return std::make_unique<NcdcPeer>(file(nick + "/"), nick, shareDir);
    }

    // Waits until ncdc has hashed its share, lets it log into the hub and
    // waits until the hub has the whole share's size.
    void bringOnline(NcdcPeer& client, const std::string& nick, uint64_t shareSize) {
        ASSERT_TRUE(client.ready()) << client.log();
        ASSERT_TRUE(client.waitHashed()) << client.log();
        ASSERT_TRUE(client.join(hub->port())) << client.log();
        ASSERT_TRUE(engine_test::waitUntil([&] { return sharedBytes(*hub, nick) == shareSize; }))
            << "the hub has " << sharedBytes(*hub, nick) << " of " << shareSize << " B\n"
            << client.log();
    }
};

} // namespace download_test
