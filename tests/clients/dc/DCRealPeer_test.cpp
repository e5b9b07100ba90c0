// The engine against a real Direct Connect client (eiskaltdcpp-daemon) on
// the test hub, all on 127.0.0.1: the client sees the engine, fetches its
// file list and downloads a shared file byte for byte, and fetches the part
// above 4 GiB of a sparse shared file, once with the engine active (the
// client passive) and once the other way round.

#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "File.h"
#include "Path.h"
#include "TTHValue.h"
#include "clients/dc/DaemonPeer.h"
#include "clients/dc/DaemonPeerHubTest.h"
#include "support/NmdcTestHub.h"
#include "support/SparseTigerTree.h"

namespace http_test {
namespace {

using dc_test::DaemonPeer;
using nmdc_test::TestHub;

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

std::string pseudoRandom(size_t size, uint32_t state = 12345) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

// `length` bytes from `offset`; shorter when the file is.
std::string readRange(const std::string& path, int64_t offset, size_t length) {
    std::string bytes(length, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t done = 0;
    while (fd >= 0 && done < length) {
        const ssize_t got = ::pread(fd, &bytes[done], length - done,
                                    static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    if (fd >= 0)
        ::close(fd);
    bytes.resize(done);
    return bytes;
}

// The bytes a file takes on disk; -1 when it is missing.
int64_t allocatedBytes(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_blocks) * 512 : -1;
}

int64_t fileSize(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

struct Mode {
    const char* name;
    bool engineActive;
};

class DCRealPeerTest : public DaemonPeerHubTest, public ::testing::WithParamInterface<Mode> {
protected:
    std::vector<engine_test::SettingValue> settings() const override { return hubSettings(GetParam().engineActive); }

    // Shares the file under the TTH given.
    void share(const std::string& name, const std::string& path, const std::string& tth) {
        ASSERT_EQ(
            "HTTP/1.1 200 OK",
            get(withToken("/share/add?name=" + name + "&path=" + path + "&tth=" + tth)).statusLine);
        ASSERT_TRUE(hub.online(ENGINE_NICK));
    }

    // The client's options for this run; its share and download folders exist.
    DaemonPeer::Options peerOptions() const {
        DaemonPeer::Options options;
        options.nick = PEER_NICK;
        options.active = !GetParam().engineActive;
        options.shareDir = peerHome.path() + "share/";
        options.downloadDir = peerHome.path() + "downloads/";
        File::ensureDirectory(options.shareDir);
        File::ensureDirectory(options.downloadDir);
        return options;
    }

    // The client, started and logged into the hub; null after a failure.
    std::unique_ptr<DaemonPeer> startPeer(const DaemonPeer::Options& options) {
        auto peer = std::make_unique<DaemonPeer>(peerHome.path(), options);
        if (!peer->ready()) {
            ADD_FAILURE() << "the client does not answer\n" << peer->log();
            return nullptr;
        }
        peer->call("hub.add", "{\"huburl\":\"" + hubUrl() + "\",\"enc\":\"\"}");
        if (!hub.online(PEER_NICK)) {
            ADD_FAILURE() << "the client is not on the hub\n" << peer->log();
            return nullptr;
        }
        return peer;
    }

    // Waits for `done`, doing `ask` at once and again every two seconds: a
    // client drops a request it cannot place yet (a search before the
    // engine shares the file, a file list asked before the hub's user list
    // has told it of the engine), as its user would just ask again.
    template <class Ask, class Done>
    static bool askUntil(Ask ask, Done done, std::chrono::seconds limit) {
        auto nextAsk = std::chrono::steady_clock::now();
        return engine_test::waitUntil(
            [&] {
                if (std::chrono::steady_clock::now() >= nextAsk) {
                    ask();
                    nextAsk = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                }
                return done();
            },
            limit);
    }

    // Waits for `done` while the client searches the hub for the TTH: the
    // engine, found by the search, becomes a source of the client's queued
    // download of that TTH.
    template <class Done>
    bool searchUntil(DaemonPeer& peer, const std::string& tth, Done done,
                     std::chrono::seconds limit) {
        const std::string search =
            "{\"searchstring\":\"" + tth +
            "\",\"searchtype\":8,\"sizemode\":0,\"sizetype\":0,\"size\":0,\"huburls\":\"" +
            hubUrl() + "\"}";
        return askUntil([&] { peer.call("search.send", search); }, done, limit);
    }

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
    share("clip.bin", path, tth);

    const DaemonPeer::Options options = peerOptions();
    std::unique_ptr<DaemonPeer> peer = startPeer(options);
    ASSERT_TRUE(peer);

    // The file list, fetched from the engine and saved by the client.
    const std::string listRequest =
        "{\"huburl\":\"" + hubUrl() + "\",\"nick\":\"" + ENGINE_NICK + "\"}";
    std::string list;
    EXPECT_TRUE(askUntil([&] { peer->call("list.download", listRequest); },
                         [&] {
                             list = savedFileList(peerHome.path() + "FileLists/");
                             return list.find(tth) != std::string::npos;
                         },
                         std::chrono::seconds(60)))
        << "file list: " << list << "\n"
        << peer->log();
    EXPECT_NE(std::string::npos, list.find("clip.bin"));

    // The download: queued by magnet, the file fetched from the engine.
    const std::string magnet =
        "magnet:?xt=urn:tree:tiger:" + tth + "&xl=" + std::to_string(FILE_SIZE) + "&dn=clip.bin";
    peer->call("magnet.add",
               "{\"magnet\":\"" + magnet + "\",\"directory\":\"" + options.downloadDir + "\"}");
    std::string downloaded;
    const bool arrived = searchUntil(
        *peer, tth,
        [&] {
            downloaded = readAll(options.downloadDir + "clip.bin");
            return downloaded.size() == content.size();
        },
        std::chrono::seconds(90));
    ASSERT_TRUE(arrived) << "got " << downloaded.size() << " bytes\n"
                         << peer->log() << "\nqueue: " << peer->call("queue.list", "{}");
    EXPECT_TRUE(downloaded == content);
}

// Offsets and lengths above 4 GiB on the wire and in sendfile, and the last
// partial block, served to a real client. The client already holds the
// file below BIG_DONE (zeros, as the shared file's holes there), so it
// fetches only the rest; neither side writes or reads gigabytes.
const int64_t MIB = 1024 * 1024;
const int64_t GIB = 1024 * MIB;
const int64_t BIG_SIZE = 4 * GIB + 3 * MIB + 12345;
const int64_t BIG_BLOCK = MIB;
const int64_t BIG_DONE = 4 * GIB - BIG_BLOCK;
// Far more than the client has left to fetch, far less than the file.
const int64_t BIG_WRITE_BOUND = 64 * MIB;

TEST_P(DCRealPeerTest, ClientFetchesThePartAbove4GiBOfASparseSharedFile) {
    File::ensureDirectory(file("shared/"));
    const std::string path = file("shared/big.bin");
    // Data across the 4 GiB boundary and over the last two blocks, the
    // last one partial; holes everywhere else.
    const struct {
        int64_t offset;
        size_t length;
    } stretches[] = {{4 * GIB - MIB / 2, static_cast<size_t>(MIB)}, {BIG_SIZE - 20000, 20000}};
    uint32_t seed = 1;
    for (const auto& stretch : stretches)
        ASSERT_TRUE(writeIntoSparseFile(path, BIG_SIZE, stretch.offset,
                                        pseudoRandom(stretch.length, ++seed)));
    if (allocatedBytes(path) > BIG_WRITE_BOUND)
        GTEST_SKIP() << "the file system keeps no holes";
    SparseTigerTree tree(path);
    const std::string tth = tree.rootBase32();
    ASSERT_FALSE(tth.empty());
    share("big.bin", path, tth);

    DaemonPeer::Options options = peerOptions();
    DaemonPeer::QueuedDownload download;
    download.target = options.downloadDir + "big.bin";
    download.tth = tth;
    download.size = BIG_SIZE;
    download.blockSize = BIG_BLOCK;
    download.blockHashes = tree.blockHashes(BIG_BLOCK);
    download.doneBytes = BIG_DONE;
    options.queued.push_back(download);
    std::unique_ptr<DaemonPeer> peer = startPeer(options);
    ASSERT_TRUE(peer);

    // Stops early should the client fetch more than it lacks.
    const std::string temporary = peer->temporaryFile(download);
    bool writesBounded = true;
    const bool arrived = searchUntil(
        *peer, tth,
        [&] {
            writesBounded = allocatedBytes(temporary) <= BIG_WRITE_BOUND;
            return !writesBounded || fileSize(download.target) == BIG_SIZE;
        },
        std::chrono::seconds(90));
    ASSERT_TRUE(writesBounded) << "the client fetched more than the part above " << BIG_DONE;
    ASSERT_TRUE(arrived) << peer->log() << "\nqueue: " << peer->call("queue.list", "{}");
    EXPECT_LE(allocatedBytes(download.target), BIG_WRITE_BOUND);
    const size_t fetched = static_cast<size_t>(BIG_SIZE - BIG_DONE);
    EXPECT_TRUE(readRange(download.target, BIG_DONE, fetched) ==
                readRange(path, BIG_DONE, fetched));
}

const Mode MODES[] = {{"EngineActive", true}, {"EnginePassive", false}};

INSTANTIATE_TEST_SUITE_P(Modes, DCRealPeerTest, ::testing::ValuesIn(MODES),
                         [](const ::testing::TestParamInfo<Mode>& info) { return info.param.name; });

} // namespace
} // namespace http_test
