#pragma once

// A running engine logged into the test hub on 127.0.0.1 in passive mode
// under the fixture's nick. Tests are skipped without python3.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/http/HTTPTestSupport.h"
#include "support/NmdcTestHub.h"

namespace http_test {

class HTTPHubEngineTest : public HTTPEngineTest {
protected:
    explicit HTTPHubEngineTest(std::string aNick) : nick(std::move(aNick)) {}

    void SetUp() override {
        if (!nmdc_test::TestHub::available())
            GTEST_SKIP() << nmdc_test::TestHub::PYTHON << " is not installed";
        ASSERT_TRUE(hub.started());
        HTTPEngineTest::SetUp();
    }

    std::vector<engine_test::SettingValue> settings() const override {
        std::vector<engine_test::SettingValue> values = HTTPEngineTest::settings();
        values.push_back({"HubHost", "string", "127.0.0.1"});
        values.push_back({"HubPort", "int", std::to_string(hub.port())});
        values.push_back({"ConnectionMode", "string", "passive"});
        values.push_back({"Nick", "string", nick});
        return values;
    }

    const std::string nick;
    nmdc_test::TestHub hub;
};

} // namespace http_test
