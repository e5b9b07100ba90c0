// A real Direct Connect client (microdc2 from the system's packages) that
// sends its searches in cp1251, as every NMDC client on a Russian hub does,
// searches the engine's share for a Cyrillic name on the test hub; all on
// 127.0.0.1. The engine runs active, so it answers the passive client
// through the hub.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "File.h"
#include "NmdcCharset.h"
#include "downloads/HubDownloadTestSupport.h"
#include "support/ChildProcess.h"

namespace download_test {
namespace {

using engine_test::waitUntil;

const char* const MICRODC2 = "/usr/bin/microdc2";
const char* const CLIENT_NICK = "realpeer";
const std::string SHARED_NAME = "\xd0\xa4\xd0\xb8\xd0\xbb\xd1\x8c\xd0\xbc.avi"; // Фильм.avi
const std::string CAPITALISED = "\xd0\xa4\xd0\xb8\xd0\xbb\xd1\x8c\xd0\xbc";      // Фильм
const std::string LOWER_CASE = "\xd1\x84\xd0\xb8\xd0\xbb\xd1\x8c\xd0\xbc";       // фильм

// The query text of a local path or name (its bytes percent-encoded).
std::string encoded(const std::string& text) {
    static const char* const HEX = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += '%';
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
    return out;
}

// microdc2 driven through its command prompt on a pipe, with a HOME and
// folders of its own; it is only told to connect to the hub on 127.0.0.1.
class Microdc2 {
public:
    explicit Microdc2(const std::string& home)
        : process({MICRODC2, "--no-config"},
                  {"HOME=" + home, "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "TERM=dumb"}) {}

    bool command(const std::string& line) { return process.writeInput(line + "\n"); }

    // Reads its output until a line holds the text.
    bool waitForOutput(const std::string& text) {
        const auto deadline = ChildProcess::Clock::now() + std::chrono::seconds(nmdc_test::WAIT_SECONDS);
        std::string line;
        while (process.readLine(line, deadline)) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    void stop() {
        command("exit");
        process.stop(std::chrono::milliseconds(5000));
    }

private:
    ChildProcess process;
};

class RealClientCyrillicSearchTest : public HubDownloadTest {
protected:
    void SetUp() override {
        if (::access(MICRODC2, X_OK) != 0)
            GTEST_SKIP() << MICRODC2 << " is not installed";
        HubDownloadTest::SetUp();
    }

    std::string connectionMode() const override { return "active"; }
    std::vector<engine_test::SettingValue> extraSettings() const override {
        return {{"ExternalIp", "string", "127.0.0.1"}};
    }

    // How many $SR the engine sent through the hub for the shared file.
    size_t answersSent(const std::string& engineNick) {
        const std::string prefix = "$SR " + engineNick + " " + NmdcCharset::fromUtf8(SHARED_NAME);
        size_t count = 0;
        for (const std::string& command : hub->received(engineNick))
            count += command.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return count;
    }
};

TEST_F(RealClientCyrillicSearchTest, SearchSentInCp1251FindsTheCyrillicNameInAnyCase) {
    const std::string shared = file("share/") + SHARED_NAME;
    File::ensureDirectory(shared);
    const TTHValue tth = tthOfFile(shared, sourceContent(5000, 7));
    ASSERT_EQ("200", status("/share/add?name=" + encoded(SHARED_NAME) + "&path=" + encoded(shared) +
                            "&tth=" + tth.toBase32()));

    const std::string home = file("microdc2/");
    for (const char* folder : {"download/", "listing/"})
        File::ensureDirectory(home + folder);
    Microdc2 client(home);
    for (const std::string& line :
         {std::string("set active 0"), std::string("set nick ") + CLIENT_NICK,
          "set downloaddir " + home + "download", "set listingdir " + home + "listing",
          std::string("set hub_charset CP1251"), "connect 127.0.0.1:" + std::to_string(hub->port())})
        ASSERT_TRUE(client.command(line));
    ASSERT_TRUE(hub->online(CLIENT_NICK));
    const std::string engineNick = waitEngineOnline({CLIENT_NICK});
    ASSERT_FALSE(engineNick.empty());
    ASSERT_TRUE(hub->online(engineNick));

    // The client keeps only results that hold its text in the case it was
    // typed, so it shows the answer to "Фильм".
    ASSERT_TRUE(client.command("search " + CAPITALISED));
    ASSERT_TRUE(hub->waitFor(CLIENT_NICK, "$Search Hub:" + std::string(CLIENT_NICK) + " F?F?0?1?" +
                                              NmdcCharset::fromUtf8(CAPITALISED) + "|"));
    EXPECT_TRUE(client.waitForOutput("Added result to search 1"));
    ASSERT_TRUE(client.command("results 1"));
    EXPECT_TRUE(client.waitForOutput(engineNick + " /" + SHARED_NAME));

    // "фильм" finds the same file: the engine answers it too.
    ASSERT_TRUE(client.command("search " + LOWER_CASE));
    ASSERT_TRUE(hub->waitFor(CLIENT_NICK, "$Search Hub:" + std::string(CLIENT_NICK) + " F?F?0?1?" +
                                              NmdcCharset::fromUtf8(LOWER_CASE) + "|"));
    EXPECT_TRUE(waitUntil([&] { return answersSent(engineNick) == 2; })) << answersSent(engineNick);
    client.stop();
}

} // namespace
} // namespace download_test
