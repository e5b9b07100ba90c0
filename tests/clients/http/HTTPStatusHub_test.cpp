// "/status" of an engine logged into the test hub on 127.0.0.1.

#include <gtest/gtest.h>

#include "clients/http/HTTPTestSupport.h"
#include "support/NmdcTestHub.h"

namespace http_test {
namespace {

using nmdc_test::TestHub;

// Runs the engine through HTTPEngineTest, its settings pointing the hub client at a TestHub on
// loopback in passive mode under a fixed nick. The test then polls the authenticated /status
// answer until its HubConnection element reads connected, and checks the mode, nick and share size
// it reports. SetUp skips when the test hub's interpreter is absent. It needs the hub started
// before HTTPEngineTest::SetUp, which writes the settings file with the hub's port and starts the
// engine.
class HTTPStatusHubTest : public HTTPEngineTest {
protected:
    void SetUp() override {
        if (!TestHub::available())
            GTEST_SKIP() << TestHub::PYTHON << " is not installed";
        ASSERT_TRUE(hub.started());
        HTTPEngineTest::SetUp();
    }

    std::vector<engine_test::SettingValue> settings() const override {
        std::vector<engine_test::SettingValue> values = HTTPEngineTest::settings();
        values.push_back({"HubHost", "string", "127.0.0.1"});
        values.push_back({"HubPort", "int", std::to_string(hub.port())});
        values.push_back({"ConnectionMode", "string", "passive"});
        values.push_back({"Nick", "string", "statusnick"});
        return values;
    }

    // The text of the first element of that name in an XML answer.
    static std::string element(const std::string& body, const std::string& name) {
        const std::string open = "<" + name + ">";
        const size_t start = body.find(open);
        if (start == std::string::npos)
            return std::string();
        const size_t end = body.find("</" + name + ">", start);
        // With body "<Nick>abc</Nick>" and name "Nick", start is 0, the open tag is 6 bytes and
        // end is 9, so the length is 3 and the result is "abc". When no closing tag follows, the
        // length wraps to a huge value and substr takes the rest of the body.
        return body.substr(start + open.size(), end - start - open.size());
    }

    TestHub hub;
};

TEST_F(HTTPStatusHubTest, StatusShowsTheHubConnectionItsModeAndNick) {
    Answer answer;
    // Logging into the hub happens after the engine is up, so /status is asked again until it
    // reports connected; the last answer is kept for the failure message.
    ASSERT_TRUE(engine_test::waitUntil([&] {
        answer = get(withToken("/status"));
        return element(answer.body, "HubConnection") == "connected";
    })) << answer.body;
    EXPECT_EQ(element(answer.body, "HubMode"), "passive");
    EXPECT_EQ(element(answer.body, "Nick"), "statusnick");
    EXPECT_EQ(element(answer.body, "ShareSize"), "0");
}

} // namespace
} // namespace http_test
