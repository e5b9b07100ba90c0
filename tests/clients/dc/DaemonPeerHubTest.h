#pragma once

// The engine in this process logged into a test hub of its own on
// 127.0.0.1 as ENGINE_NICK, beside real eiskaltdcpp-daemon clients (from
// the system's packages); skipped where either is missing.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/dc/DaemonPeer.h"
#include "clients/http/HTTPTestSupport.h"
#include "search/SearchManager.h"
#include "share/ShareManager.h"
#include "support/NmdcTestHub.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFileManager.h"

namespace http_test {

inline const char* const ENGINE_NICK = "enginenick";

class DaemonPeerHubTest : public HTTPEngineTest {
protected:
    void SetUp() override {
        if (!dc_test::DaemonPeer::available())
            GTEST_SKIP() << dc_test::DaemonPeer::PROGRAM << " is not installed";
        if (!nmdc_test::TestHub::available())
            GTEST_SKIP() << nmdc_test::TestHub::PYTHON << " is not installed";
        ASSERT_TRUE(hub.started());
        resetManagers();
        HTTPEngineTest::SetUp();
    }

    void TearDown() override {
        HTTPEngineTest::TearDown();
        resetManagers();
    }

    // The managers outlive an engine run; each test starts with fresh ones
    // (its share lives in its own HOME).
    static void resetManagers() {
        SearchManager::deleteInstance();
        ShareManager::deleteInstance();
        UploadManager::deleteInstance();
        VirtualFileManager::deleteInstance();
    }

    // The engine on the hub, active (reachable at 127.0.0.1) or passive.
    std::vector<engine_test::SettingValue> hubSettings(bool active) const {
        std::vector<engine_test::SettingValue> values = HTTPEngineTest::settings();
        values.push_back({"HubHost", "string", "127.0.0.1"});
        values.push_back({"HubPort", "int", std::to_string(hub.port())});
        values.push_back({"Nick", "string", ENGINE_NICK});
        values.push_back({"BindAddress", "string", "127.0.0.1"});
        values.push_back({"TCPPort", "int", "0"});
        values.push_back({"UDPPort", "int", "0"});
        if (active)
            values.push_back({"ExternalIp", "string", "127.0.0.1"});
        values.push_back({"ConnectionMode", "string", active ? "active" : "passive"});
        return values;
    }

    std::string hubUrl() const { return "dchub://127.0.0.1:" + std::to_string(hub.port()); }

    nmdc_test::TestHub hub;
};

} // namespace http_test
