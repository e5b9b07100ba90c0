// The engine against a real Direct Connect client (eiskaltdcpp-daemon) on
// the test hub, all on 127.0.0.1: the client sees the engine, fetches its
// file list and downloads a shared file byte for byte, once with the engine
// active (the client passive) and once the other way round.

#include <bzlib.h>
#include <dirent.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "File.h"
#include "Path.h"
#include "TTHValue.h"
#include "clients/dc/DaemonPeer.h"
#include "clients/http/HTTPTestSupport.h"
#include "search/SearchManager.h"
#include "share/ShareManager.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFileManager.h"
#include "support/NmdcTestHub.h"

namespace http_test {
namespace {

using dc_test::DaemonPeer;
using nmdc_test::TestHub;

const char* const ENGINE_NICK = "enginenick";
const char* const PEER_NICK = "realpeer";
const size_t FILE_SIZE = 3 * 1024 * 1024 + 12345;

std::string readAll(const std::string& path) {
    std::string text;
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in)
        return text;
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), in)) > 0)
        text.append(buffer, got);
    std::fclose(in);
    return text;
}

std::string bunzip(const std::string& packed) {
    std::string out(packed.size() * 20 + 4096, '\0');
    auto length = static_cast<unsigned int>(out.size());
    if (BZ2_bzBuffToBuffDecompress(&out[0], &length, const_cast<char*>(packed.data()),
                                   static_cast<unsigned int>(packed.size()), 0, 0) != BZ_OK)
        return std::string();
    out.resize(length);
    return out;
}

// The file list the client saved for the engine's nick, unpacked.
std::string savedFileList(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return std::string();
    std::string found;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, std::string(ENGINE_NICK).size(), ENGINE_NICK) == 0) {
            found = folder + name;
            break;
        }
    }
    ::closedir(dir);
    if (found.empty())
        return std::string();
    const std::string bytes = readAll(found);
    return found.size() > 4 && found.compare(found.size() - 4, 4, ".bz2") == 0 ? bunzip(bytes) : bytes;
}

std::string pseudoRandom(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

struct Mode {
    const char* name;
    bool engineActive;
};

class DCRealPeerTest : public HTTPEngineTest, public ::testing::WithParamInterface<Mode> {
protected:
    void SetUp() override {
        if (!DaemonPeer::available())
            GTEST_SKIP() << DaemonPeer::PROGRAM << " is not installed";
        if (!TestHub::available())
            GTEST_SKIP() << TestHub::PYTHON << " is not installed";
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

    std::vector<engine_test::SettingValue> settings() const override {
        std::vector<engine_test::SettingValue> values = HTTPEngineTest::settings();
        values.push_back({"HubHost", "string", "127.0.0.1"});
        values.push_back({"HubPort", "int", std::to_string(hub.port())});
        values.push_back({"Nick", "string", ENGINE_NICK});
        values.push_back({"BindAddress", "string", "127.0.0.1"});
        values.push_back({"TCPPort", "int", "0"});
        values.push_back({"UDPPort", "int", "0"});
        values.push_back({"ExternalIp", "string", "127.0.0.1"});
        values.push_back({"ConnectionMode", "string", GetParam().engineActive ? "active" : "passive"});
        return values;
    }

    std::string hubUrl() const { return "dchub://127.0.0.1:" + std::to_string(hub.port()); }

    TestHub hub;
    TempDir peerHome;
};

TEST_P(DCRealPeerTest, ClientFetchesTheFileListAndDownloadsASharedFile) {
    // A shared file under its real TTH.
    const std::string content = pseudoRandom(FILE_SIZE);
    File::ensureDirectory(file("shared/"));
    const std::string path = file("shared/clip.bin");
    {
        File out(path, File::WRITE, File::CREATE | File::TRUNCATE);
        out.write(content);
    }
    const std::string tth = TTHValue::calculate(Path(path, Path::TYPE_FILE)).toBase32();
    ASSERT_EQ("HTTP/1.1 200 OK",
              get(withToken("/share/add?name=clip.bin&path=" + path + "&tth=" + tth)).statusLine);
    ASSERT_TRUE(hub.online(ENGINE_NICK));

    const std::string shareDir = peerHome.path() + "share/";
    const std::string downloadDir = peerHome.path() + "downloads/";
    File::ensureDirectory(shareDir);
    File::ensureDirectory(downloadDir);
    DaemonPeer::Options options;
    options.nick = PEER_NICK;
    options.active = !GetParam().engineActive;
    options.shareDir = shareDir;
    options.downloadDir = downloadDir;
    DaemonPeer peer(peerHome.path(), options);
    ASSERT_TRUE(peer.ready()) << peer.log();
    peer.call("hub.add", "{\"huburl\":\"" + hubUrl() + "\",\"enc\":\"\"}");
    ASSERT_TRUE(hub.online(PEER_NICK)) << peer.log();

    // The file list, fetched from the engine and saved by the client.
    peer.call("list.download", "{\"huburl\":\"" + hubUrl() + "\",\"nick\":\"" + ENGINE_NICK + "\"}");
    std::string list;
    EXPECT_TRUE(engine_test::waitUntil([&] {
        list = savedFileList(peerHome.path() + "FileLists/");
        return list.find(tth) != std::string::npos;
    }, std::chrono::seconds(60)))
        << "file list: " << list << "\n" << peer.log();
    EXPECT_NE(std::string::npos, list.find("clip.bin"));

    // The download: queued by magnet, the engine found as a source by a
    // TTH search, the file fetched from it.
    const std::string magnet =
        "magnet:?xt=urn:tree:tiger:" + tth + "&xl=" + std::to_string(FILE_SIZE) + "&dn=clip.bin";
    peer.call("magnet.add", "{\"magnet\":\"" + magnet + "\",\"directory\":\"" + downloadDir + "\"}");
    const std::string search = "{\"searchstring\":\"" + tth +
                               "\",\"searchtype\":8,\"sizemode\":0,\"sizetype\":0,\"size\":0,\"huburls\":\"" +
                               hubUrl() + "\"}";
    std::string downloaded;
    auto nextSearch = std::chrono::steady_clock::now();
    const bool arrived = engine_test::waitUntil([&] {
        if (std::chrono::steady_clock::now() >= nextSearch) {
            peer.call("search.send", search);
            nextSearch = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        }
        downloaded = readAll(downloadDir + "clip.bin");
        return downloaded.size() == content.size();
    }, std::chrono::seconds(90));
    ASSERT_TRUE(arrived) << "got " << downloaded.size() << " bytes\n"
                         << peer.log() << "\nqueue: " << peer.call("queue.list", "{}");
    EXPECT_TRUE(downloaded == content);
}

const Mode MODES[] = {{"EngineActive", true}, {"EnginePassive", false}};

INSTANTIATE_TEST_SUITE_P(Modes, DCRealPeerTest, ::testing::ValuesIn(MODES),
                         [](const ::testing::TestParamInfo<Mode>& info) { return info.param.name; });

} // namespace
} // namespace http_test
