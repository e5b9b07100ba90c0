#pragma once

// What the tests of the whole road of a download share: file contents and
// their TTH, the online nicks of the test hub, and an engine (in this
// process) logged into the test hub whose API downloads from sources there.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Path.h"
#include "TTHValue.h"
#include "clients/http/HTTPTestSupport.h"
#include "downloads/DownloadManager.h"
#include "search/SearchManager.h"
#include "share/ShareManager.h"
#include "support/ChunkTestSupport.h"
#include "support/NmdcTestHub.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFileManager.h"

namespace download_test {

// Bytes without short repeats, so a piece written at the wrong offset shows.
inline std::string sourceContent(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

inline TTHValue tthOfFile(const std::string& path, const std::string& bytes) {
    chunk_test::writeFile(path, bytes);
    return TTHValue::calculate(Path(path, Path::TYPE_FILE));
}

inline std::string magnet(const TTHValue& tth, const std::string& name, size_t size) {
    return "xt=urn:tree:tiger:" + tth.toBase32() + "&dn=" + name + "&xl=" + std::to_string(size);
}

// The nicks the hub has online, from its "conn <id> <nick> <state>" lines.
inline std::vector<std::string> onlineNicks(nmdc_test::TestHub& hub) {
    std::vector<std::string> nicks;
    for (const std::string& line : hub.connections()) {
        const size_t nickStart = line.find(' ', 5) + 1;
        const size_t nickEnd = line.find(' ', nickStart);
        if (nickStart == 0 || nickEnd == std::string::npos)
            continue;
        if (line.compare(nickEnd + 1, std::string::npos, "online") == 0)
            nicks.push_back(line.substr(nickStart, nickEnd - nickStart));
    }
    return nicks;
}

// A nick online on the hub that is none of the given ones; empty when none.
inline std::string otherOnlineNick(nmdc_test::TestHub& hub, const std::vector<std::string>& known) {
    for (const std::string& nick : onlineNicks(hub)) {
        bool isKnown = false;
        for (const std::string& k : known)
            isKnown = isKnown || k == nick;
        if (!isKnown)
            return nick;
    }
    return std::string();
}

// The engine in this process, logged into a test hub of the test's own;
// its API and listeners on 127.0.0.1. The managers are process-wide
// singletons: made fresh for each test so that no earlier queue, share or
// open file is seen.
class HubDownloadTest : public http_test::HTTPEngineTest {
protected:
    static constexpr int32_t CHUNK = 64 * 1024;

    void SetUp() override {
        if (!nmdc_test::TestHub::available())
            GTEST_SKIP() << nmdc_test::TestHub::PYTHON << " is not installed";
        resetManagers();
        hub = std::make_unique<nmdc_test::TestHub>(hubArguments());
        ASSERT_TRUE(hub->started());
        HTTPEngineTest::SetUp();
    }

    void TearDown() override {
        HTTPEngineTest::TearDown();
        hub.reset();
        resetManagers();
    }

    std::vector<engine_test::SettingValue> settings() const override {
        std::vector<engine_test::SettingValue> values = HTTPEngineTest::settings();
        values.push_back({"BindAddress", "string", "127.0.0.1"});
        values.push_back({"HubHost", "string", "127.0.0.1"});
        values.push_back({"HubPort", "int", std::to_string(hub->port())});
        values.push_back({"ConnectionMode", "string", connectionMode()});
        values.push_back({"TCPPort", "int", "0"});
        values.push_back({"UDPPort", "int", "0"});
        values.push_back({"DownloadMaxChunkSize", "int", std::to_string(CHUNK)});
        values.push_back({"DownloadMinChunkSize", "int", std::to_string(CHUNK / 4)});
        for (const engine_test::SettingValue& extra : extraSettings())
            values.push_back(extra);
        return values;
    }

    virtual std::string connectionMode() const { return "passive"; }
    // Extra arguments of the test hub (tests/nmdc_hub/hub.py).
    virtual std::vector<std::string> hubArguments() const { return {}; }
    virtual std::vector<engine_test::SettingValue> extraSettings() const { return {}; }

    // The engine's nick once it is online beside the given users.
    std::string waitEngineOnline(const std::vector<std::string>& others) {
        std::string nick;
        engine_test::waitUntil([&] { return !(nick = otherOnlineNick(*hub, others)).empty(); });
        return nick;
    }

    std::string status(const std::string& target) {
        const std::string line = get(withToken(target)).statusLine;
        return line.size() > 9 ? line.substr(9, 3) : line;
    }

    std::string downloaded(const std::string& name) const { return file("incoming/" + name); }

    static void resetManagers() {
        DownloadManager::deleteInstance();
        SearchManager::deleteInstance();
        UploadManager::deleteInstance();
        ShareManager::deleteInstance();
        VirtualFileManager::deleteInstance();
    }

    std::unique_ptr<nmdc_test::TestHub> hub;
};

} // namespace download_test
