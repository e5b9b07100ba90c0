// Runs the talvorn_host program as a child process, the way a plug-in host
// or a person would use it: read the two lines, reach the API port on
// 127.0.0.1, stop it with a signal.

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "File.h"
#include "SimpleXML.h"
#include "engine/EngineTestSupport.h"
#include "support/ChildProcess.h"
#include "support/OpenFileProbe.h"

namespace engine_test {
namespace {

// Whether line is exactly prefix, one or more digits, suffix; the digits go
// to number.
bool digitsBetween(const std::string& line, const std::string& prefix, const std::string& suffix,
                   std::string& number) {
    if (line.size() <= prefix.size() + suffix.size() ||
        line.compare(0, prefix.size(), prefix) != 0 ||
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    number = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    return number.find_first_not_of("0123456789") == std::string::npos;
}

class TalvornHostTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        binary = hostBinary();
        if (binary.empty())
            GTEST_SKIP() << "talvorn_host not built: set TALVORN_HOST_BINARY";
    }

    std::string binary;
    TempDir home;
};

TEST_P(TalvornHostTest, PrintsAddressAndTokenAndStopsOnSignal) {
    const std::string homeDir = home.path().substr(0, home.path().size() - 1);
    writeSettingsFile(home.path() + "host.xml",
                      {{"DownloadDirectory", "string", home.path() + "incoming/"}});
    ChildProcess host({binary, "-c", home.path() + "host.xml"},
                      ChildProcess::environmentWith("HOME", homeDir));
    ASSERT_TRUE(host.running());

    const auto deadline = ChildProcess::Clock::now() + WAIT_LIMIT;
    std::string addressLine, tokenLine;
    ASSERT_TRUE(host.readLine(addressLine, deadline));
    ASSERT_TRUE(host.readLine(tokenLine, deadline));
    std::string portText, token;
    ASSERT_TRUE(digitsBetween(addressLine, "address http://127.0.0.1:", "/", portText))
        << addressLine;
    ASSERT_TRUE(digitsBetween(tokenLine, "auth_token ", "", token)) << tokenLine;
    EXPECT_TRUE(isDecimalWithoutLeadingZero(token)) << token;
    const unsigned long port = std::stoul(portText);
    ASSERT_GT(port, 0u);
    ASSERT_LT(port, 65536u);

    EXPECT_TRUE(refusesRequestWithoutToken(static_cast<uint16_t>(port)));
    // The command line reached the engine: its settings file was read.
    EXPECT_TRUE(File::isDirectory(home.path() + "incoming/"));
    EXPECT_TRUE(File::isDirectory(homeDir + "/.config/talvorn/"));

    host.signal(GetParam());
    const int status = host.waitForExit(ChildProcess::Clock::now() + WAIT_LIMIT);
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(host.restOfOutput(ChildProcess::Clock::now() + WAIT_LIMIT), "");
}

// The signal comes while the engine hashes a shared file that takes minutes
// (64 GiB, sparse): the host still ends at once. The file is not in
// "share.xml" afterwards, and the next run hashes it again.
TEST_P(TalvornHostTest, SignalDuringAHashEndsTheHostAtOnceAndTheNextRunHashesAgain) {
    const std::string homeDir = home.path().substr(0, home.path().size() - 1);
    const std::string configDir = homeDir + "/.config/talvorn/";
    const std::string shared = home.path() + "big/";
    const std::string huge = shared + "huge.bin";
    File::ensureDirectory(configDir);
    File::ensureDirectory(shared);
    ASSERT_TRUE(OpenFileProbe::makeSparseFile(huge, int64_t(64) << 30));
    writeSettingsFile(home.path() + "host.xml",
                      {{"DownloadDirectory", "string", home.path() + "incoming/"}});
    {
        File shareFile(configDir + "share.xml", File::WRITE, File::CREATE | File::TRUNCATE);
        shareFile.write(SimpleXML::utf8Header + "<Shares>\r\n\t<Dir name=\"Big\" path=\"" + shared +
                        "\"></Dir>\r\n</Shares>\r\n");
    }

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ChildProcess host({binary, "-c", home.path() + "host.xml"},
                          ChildProcess::environmentWith("HOME", homeDir));
        ASSERT_TRUE(host.running());
        ASSERT_TRUE(OpenFileProbe::waitForReading(host.pid(), huge, WAIT_LIMIT));

        host.signal(GetParam());
        const int status = host.waitForExit(ChildProcess::Clock::now() + std::chrono::seconds(2));
        ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        File shareFile(configDir + "share.xml", File::READ, File::OPEN);
        const std::string saved = shareFile.read();
        EXPECT_NE(std::string::npos, saved.find("name=\"Big\"")) << saved;
        EXPECT_EQ(std::string::npos, saved.find("huge.bin")) << saved;
    }
}

// The signal comes while the engine checks a download that finished (its
// file complete when the queue was loaded) and takes minutes to hash (64 GiB,
// sparse): the host still ends at once, the file stays under its final name
// and is not put back into the queue, and the next run checks it again.
TEST_P(TalvornHostTest, SignalDuringTheCheckOfAFinishedDownloadEndsTheHostAtOnceAndTheNextRunChecksAgain) {
    const std::string homeDir = home.path().substr(0, home.path().size() - 1);
    const std::string incomplete = homeDir + "/.config/talvorn/Incomplete/";
    const std::string incoming = home.path() + "incoming/";
    const std::string finished = incoming + "huge.bin";
    const std::string tth(39, 'Q');
    const std::string size = std::to_string(int64_t(64) << 30);
    File::ensureDirectory(incomplete);
    File::ensureDirectory(incoming);
    ASSERT_TRUE(OpenFileProbe::makeSparseFile(finished + ".part", int64_t(64) << 30));
    writeSettingsFile(home.path() + "host.xml", {{"DownloadDirectory", "string", incoming}});
    {
        File state(incomplete + tth + ".xml", File::WRITE, File::CREATE | File::TRUNCATE);
        state.write(SimpleXML::utf8Header + "<File tth=\"" + tth + "\"><Size>" + size +
                    "</Size><Chunks><Chunk offset=\"0\" size=\"" + size + "\"/></Chunks></File>");
        File queue(incomplete + "downloads.xml", File::WRITE, File::CREATE | File::TRUNCATE);
        queue.write(SimpleXML::utf8Header + "<Downloads><Download tth=\"" + tth + "\" size=\"" +
                    size + "\" path=\"" + incoming +
                    "\" name=\"huge.bin\" priority=\"normal\" time_sec=\"1\" time_usec=\"0\"/></Downloads>");
    }

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ChildProcess host({binary, "-c", home.path() + "host.xml"},
                          ChildProcess::environmentWith("HOME", homeDir));
        ASSERT_TRUE(host.running());
        ASSERT_TRUE(OpenFileProbe::waitForReading(host.pid(), finished, WAIT_LIMIT));

        host.signal(GetParam());
        const int status = host.waitForExit(ChildProcess::Clock::now() + std::chrono::seconds(2));
        ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(File::exists(finished));
        EXPECT_FALSE(File::exists(finished + ".part"));
        File queue(incomplete + "downloads.xml", File::READ, File::OPEN);
        const std::string queued = queue.read();
        EXPECT_EQ(std::string::npos, queued.find(tth)) << queued;
    }
}

INSTANTIATE_TEST_SUITE_P(StopSignals, TalvornHostTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SIGTERM ? std::string("SIGTERM")
                                                          : std::string("SIGINT");
                         });

} // namespace
} // namespace engine_test
