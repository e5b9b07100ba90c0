// A download survives the engine being killed: the host program runs
// against the test hub and a slow source, is killed with SIGKILL once the
// chunk state file lists a part of the file, and is
// started again with the same HOME. The second run fetches only what the
// state file did not list, and the finished file passes its hash check.

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "downloads/HubDownloadTestSupport.h"
#include "downloads/HubSourcePeer.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace download_test {
namespace {

using chunk_test::exists;
using chunk_test::listedChunks;
using chunk_test::Ranges;
using chunk_test::readFile;
using engine_test::waitUntil;

// The host program as a child with its own HOME; killed and reaped on
// scope exit if still running. Its API's port and token come from the two
// lines it prints.
class Host {
public:
    Host(const std::string& binary, const std::string& settingsFile, const std::string& home)
        : process({binary, "-c", settingsFile}, ChildProcess::environmentWith("HOME", home)) {
        const auto deadline = ChildProcess::Clock::now() + engine_test::WAIT_LIMIT;
        std::string addressLine, tokenLine;
        const std::string prefix = "address http://127.0.0.1:";
        if (process.readLine(addressLine, deadline) && process.readLine(tokenLine, deadline) &&
            addressLine.compare(0, prefix.size(), prefix) == 0 && tokenLine.compare(0, 11, "auth_token ") == 0) {
            port = static_cast<uint16_t>(std::stoul(addressLine.substr(prefix.size())));
            token = tokenLine.substr(11);
        }
    }

    ~Host() { kill(); }

    bool running() const { return process.running() && port != 0; }

    // SIGKILL, then reaped: the engine gets no chance to save anything.
    void kill() {
        process.signal(SIGKILL);
        process.waitForExit(ChildProcess::Clock::now() + engine_test::WAIT_LIMIT);
    }

    // The body of the answer to GET target with the token; empty on failure.
    std::string get(const std::string& target) const {
        http_test::RawClient client(port);
        http_test::Answer answer;
        if (!client.isConnected() ||
            !client.send(http_test::getRequest(target + (target.find('?') == std::string::npos ? "?" : "&") +
                                               "auth_token=" + token)) ||
            !client.readAnswer(answer))
            return std::string();
        return answer.statusLine + "\n" + answer.body;
    }

private:
    ChildProcess process;
    uint16_t port = 0;
    std::string token;
};

bool overlaps(const SourceRequest& request, const std::pair<uint64_t, uint64_t>& range) {
    const auto start = static_cast<uint64_t>(request.start);
    const uint64_t end = start + static_cast<uint64_t>(request.bytes);
    return start < range.first + range.second && range.first < end;
}

uint64_t totalOf(const Ranges& ranges) {
    uint64_t total = 0;
    for (const auto& range : ranges)
        total += range.second;
    return total;
}

TEST(DownloadResumeTest, KilledEngineResumesWithoutFetchingListedChunksAgain) {
    const std::string binary = engine_test::hostBinary();
    if (binary.empty())
        GTEST_SKIP() << "talvorn_host not built: set TALVORN_HOST_BINARY";
    if (!nmdc_test::TestHub::available())
        GTEST_SKIP() << nmdc_test::TestHub::PYTHON << " is not installed";
    nmdc_test::TestHub hub;
    ASSERT_TRUE(hub.started());

    TempDir homeDir;
    const std::string home = homeDir.path().substr(0, homeDir.path().size() - 1);
    const std::string incoming = homeDir.path() + "incoming/";
    const int32_t chunk = 64 * 1024;
    const size_t size = 40 * static_cast<size_t>(chunk);
    const std::string bytes = sourceContent(size, 23);
    const TTHValue tth = tthOfFile(homeDir.path() + "original.bin", bytes);
    const std::string stateFile = home + "/.config/talvorn/Incomplete/" + tth.toBase32() + ".xml";
    engine_test::writeSettingsFile(homeDir.path() + "host.xml",
                                   {{"HTTPPort", "int", "0"},
                                    {"BindAddress", "string", "127.0.0.1"},
                                    {"HubHost", "string", "127.0.0.1"},
                                    {"HubPort", "int", std::to_string(hub.port())},
                                    {"ConnectionMode", "string", "passive"},
                                    {"TCPPort", "int", "0"},
                                    {"UDPPort", "int", "0"},
                                    {"DownloadDirectory", "string", incoming},
                                    {"DownloadMaxChunkSize", "int", std::to_string(chunk)},
                                    {"DownloadMinChunkSize", "int", std::to_string(chunk / 4)}});

    // Slow enough that the state file is rewritten (at most once a second)
    // a few times before the file is complete, also with every piece as
    // large as allowed (40 of them).
    HubSourcePeer source(hub.port(), "slowpoke", bytes, tth.toBase32());
    source.setPace(std::chrono::milliseconds(80));
    ASSERT_TRUE(source.start());

    Ranges listed;
    {
        Host first(binary, homeDir.path() + "host.xml", home);
        ASSERT_TRUE(first.running());
        ASSERT_EQ(0u, first.get("/downloads/add?" + magnet(tth, "film.bin", size)).find("HTTP/1.1 200"));
        ASSERT_TRUE(waitUntil([&] { return exists(stateFile) && totalOf(listedChunks(stateFile)) >= size / 4; }))
            << source.requestCount() << " requests";
        first.kill();
    }
    // What the killed engine left on disk is what the next run starts from.
    listed = listedChunks(stateFile);
    ASSERT_FALSE(listed.empty());
    const std::string partial = readFile(incoming + "film.bin.part");
    for (const auto& range : listed) {
        ASSERT_LE(range.first + range.second, partial.size());
        EXPECT_TRUE(partial.compare(range.first, range.second, bytes, range.first, range.second) == 0)
            << "listed chunk at " << range.first << " is not on disk";
    }
    ASSERT_LT(totalOf(listed), size);
    const size_t askedBefore = source.requestCount();

    Host second(binary, homeDir.path() + "host.xml", home);
    ASSERT_TRUE(second.running());
    ASSERT_TRUE(waitUntil([&] {
        return second.get("/downloads/completed/list").find("<TTH>" + tth.toBase32() + "</TTH>") != std::string::npos;
    })) << second.get("/downloads/list");
    EXPECT_TRUE(bytes == readFile(incoming + "film.bin")) << "the file differs from the source";
    EXPECT_FALSE(exists(incoming + "film.bin.part"));
    // Shared only after its hash has been found right.
    EXPECT_TRUE(waitUntil([&] {
        return second.get("/share/list").find("<Path>" + incoming + "film.bin</Path>") != std::string::npos;
    }));
    // The state file goes on the sync thread, which the share does not wait for.
    EXPECT_TRUE(waitUntil([&] { return !exists(stateFile); }));

    const std::vector<SourceRequest> requests = source.requests();
    ASSERT_GT(requests.size(), askedBefore);
    uint64_t fetchedAgain = 0;
    for (size_t i = askedBefore; i < requests.size(); ++i) {
        for (const auto& range : listed)
            EXPECT_FALSE(overlaps(requests[i], range))
                << "asked again for " << requests[i].start << "+" << requests[i].bytes << ", listed "
                << range.first << "+" << range.second;
        fetchedAgain += static_cast<uint64_t>(requests[i].bytes);
    }
    EXPECT_LE(fetchedAgain, size - totalOf(listed));
    EXPECT_EQ(0u, source.badRequests());
    second.kill();
}

} // namespace
} // namespace download_test
