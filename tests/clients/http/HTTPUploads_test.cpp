// The upload paths of the local API on a running engine, with a
// client-to-client peer on 127.0.0.1.

#include <gtest/gtest.h>

#include "clients/dc/DCClient.h"
#include "clients/dc/DCTestSupport.h"
#include "clients/http/HTTPTestSupport.h"
#include "netcore/ClientManager.h"
#include "uploads/UploadManager.h"

namespace http_test {
namespace {

// Checks the upload paths of the local API on an engine whose client-to-client listener is bound
// to loopback on a port the system chose, while its hub connection points at port 1 and fails.
// SetUp finds that port through the DCClient registered with ClientManager. The tests read the
// upload list and check that the switches need the token. They also drive dc_test::Peer
// downloaders through disable and enable, watching which connections the engine closes or serves.
// TearDown drops the UploadManager singleton only after the engine is gone.
class HTTPUploadsTest : public HTTPEngineTest {
protected:
    void SetUp() override {
        HTTPEngineTest::SetUp();
        // A fatal failure in the base SetUp means no engine runs, so there is no client to look
        // up.
        if (HasFatalFailure())
            return;
        auto* dc = dynamic_cast<DCClient*>(ClientManager::instance()->getClient(DCClient::NAME));
        ASSERT_NE(nullptr, dc);
        dcPort = dc->getTCPPort();
        ASSERT_NE(0, dcPort);
    }

    void TearDown() override {
        HTTPEngineTest::TearDown();
        // The registry outlives an engine run; the next test starts afresh.
        UploadManager::deleteInstance();
    }

    std::vector<engine_test::SettingValue> settings() const override {
        std::vector<engine_test::SettingValue> values = HTTPEngineTest::settings();
        values.push_back({"BindAddress", "string", "127.0.0.1"});
        values.push_back({"TCPPort", "int", "0"});
        // Nothing listens there: the hub connection fails on loopback.
        values.push_back({"HubHost", "string", "127.0.0.1"});
        values.push_back({"HubPort", "int", "1"});
        return values;
    }

    std::unique_ptr<dc_test::Peer> downloader() {
        auto peer = std::make_unique<dc_test::Peer>(dcPort);
        EXPECT_TRUE(peer->connected);
        EXPECT_TRUE(peer->handshakeAsDownloader());
        return peer;
    }

    // A file the engine does not share.
    static std::string request() {
        // The TTH from dc_test::tth(1) is not in the engine's share, so every request made while
        // uploads are enabled gets "$Error File Not Available|".
        return "$ADCGET file TTH/" + dc_test::tth(1).toBase32() + " 0 -1|";
    }

    uint16_t dcPort = 0;
};

TEST_F(HTTPUploadsTest, ListPathsAnswerTheUploadList) {
    for (const char* path : {"/uploads", "/uploads/list"}) {
        const Answer answer = get(withToken(path));
        EXPECT_EQ("HTTP/1.1 200 OK", answer.statusLine) << path;
        EXPECT_EQ(0u, answer.body.find(SimpleXML::utf8Header)) << path;
        EXPECT_NE(std::string::npos, answer.body.find("<Uploads")) << path;
        // With no peer downloading at that point, the list has its root element but no Upload
        // entries.
        EXPECT_EQ(std::string::npos, answer.body.find("<Upload>")) << path;
    }
}

TEST_F(HTTPUploadsTest, SwitchesNeedTheToken) {
    EXPECT_EQ("HTTP/1.1 403 Forbidden", get("/uploads/disable").statusLine);
    EXPECT_EQ("HTTP/1.1 403 Forbidden", get("/uploads/enable?auth_token=wrong").statusLine);
}

TEST_F(HTTPUploadsTest, DisableClosesUploadConnectionsAndEnableServesAgain) {
    auto connected = downloader();
    // The handshake is over once a request is answered.
    ASSERT_TRUE(connected->send(request()));
    EXPECT_EQ("$Error File Not Available|", connected->command());

    const Answer off = get(withToken("/uploads/disable"));
    EXPECT_EQ("HTTP/1.1 200 OK", off.statusLine);
    EXPECT_EQ("0", off.header("Content-Length"));
    // Disabling must also end the upload connection that was already open, not only refuse new
    // ones.
    EXPECT_TRUE(connected->closedByEngine());

    auto refused = downloader();
    ASSERT_TRUE(refused->send(request()));
    EXPECT_TRUE(refused->closedByEngine());
    // The refused peer gets exactly "$MaxedOut|" before the engine closes its connection.
    EXPECT_EQ("$MaxedOut|", refused->pending);

    EXPECT_EQ("HTTP/1.1 200 OK", get(withToken("/uploads/enable")).statusLine);
    auto served = downloader();
    ASSERT_TRUE(served->send(request()));
    EXPECT_EQ("$Error File Not Available|", served->command());
}

} // namespace
} // namespace http_test
