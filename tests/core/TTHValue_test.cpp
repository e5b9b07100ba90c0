#include "TTHValue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "Path.h"
#include "TTHValueException.h"
#include "support/OpenFileProbe.h"
#include "support/OpenWatch.h"
#include "support/TempDir.h"
#include "support/WaitingFifoWriter.h"

namespace {

const std::string PLACEHOLDER(39, 'A');
const char* const FAILURE_LINE = "Error: TTH calculate failed.\n";

void writeFile(const std::string& aPath, const std::string& aContent) {
    std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
    out.write(aContent.data(), static_cast<std::streamsize>(aContent.size()));
    ASSERT_TRUE(out.good()) << aPath;
}

std::string pseudoRandomBytes(size_t aSize, uint32_t aSeed) {
    std::mt19937 generator(aSeed);
    std::string bytes(aSize, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

TTHValue calculateFile(const std::string& aNativePath) {
    return TTHValue::calculate(Path(aNativePath, Path::TYPE_FILE));
}

std::string upper(std::string aText) {
    std::transform(aText.begin(), aText.end(), aText.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return aText;
}

bool haveRhashTool() {
    return std::system("command -v rhash >/dev/null 2>&1") == 0;
}

// The root as the rhash command prints it; Debian's rhash prints base32 in
// lower case, so the caller compares without regard to case.
std::string rhashToolRoot(const std::string& aFile) {
    std::string command = "rhash --tth --printf '%{tth}\\n' '" + aFile + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::string();
    std::string output;
    char chunk[256];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        output.append(chunk, got);
    ::pclose(pipe);
    const char* blanks = " \t\r\n";
    size_t first = output.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    return output.substr(first, output.find_last_not_of(blanks) - first + 1);
}

// Runs calculate on a path that must be refused and checks the exact failure
// it reports: one stderr line and the exception text.
void expectCalculateFails(const std::string& aNativePath) {
    testing::internal::CaptureStderr();
    bool threw = false;
    try {
        calculateFile(aNativePath);
    } catch (const TTHValueException& e) {
        threw = true;
        EXPECT_EQ("TTH calculate failed", e.what());
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(threw) << aNativePath;
    EXPECT_EQ(FAILURE_LINE, err) << aNativePath;
}

}  // namespace

TEST(TTHValueText, OnlyThirtyNineCharactersOtherThanThePlaceholderAreValid) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", false},
        {std::string(38, 'B'), false},
        {std::string(40, 'B'), false},
        {PLACEHOLDER, false},
        {std::string(38, 'A') + "B", true},
        {"LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ", true},
        // Not base32 at all: kept as given, neither folded nor checked.
        {"lwpnacqdbzryxw3vhjvcj64qbznghohhhz01890", true},
        {std::string(39, '!'), true},
    };
    for (const Case& c : cases) {
        TTHValue value(c.text);
        EXPECT_EQ(c.valid, value.Valid()) << '"' << c.text << '"';
        EXPECT_EQ(c.valid ? c.text : PLACEHOLDER, value.toBase32()) << '"' << c.text << '"';
    }
}

TEST(TTHValueText, DefaultIsTheInvalidPlaceholder) {
    TTHValue value;
    EXPECT_FALSE(value.Valid());
    EXPECT_EQ(PLACEHOLDER, value.toBase32());
    EXPECT_EQ(TTHValue(), TTHValue("too short"));
}

TEST(TTHValueText, CopiesKeepTextAndFlag) {
    const TTHValue valid("CMKDYROZKSC6VTM4I7LSMMHPAE4UG3FXPXZGGKY");
    TTHValue copy(valid);
    EXPECT_TRUE(copy.Valid());
    EXPECT_EQ(valid.toBase32(), copy.toBase32());

    copy = TTHValue();
    EXPECT_FALSE(copy.Valid());
    EXPECT_EQ(PLACEHOLDER, copy.toBase32());
    copy = valid;
    EXPECT_TRUE(copy.Valid());
    EXPECT_EQ(valid, copy);
}

TEST(TTHValueText, ComparesTextsByteWiseAndCaseSensitively) {
    const TTHValue upperCase("LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ");
    const TTHValue lowerCase("lwpnacqdbzryxw3vhjvcj64qbznghohhhzwclnq");
    const TTHValue other("X5L7BVJUPJZELRNCGIBQ7M32NKBEKCWQLWXSD2Q");

    EXPECT_FALSE(upperCase == lowerCase);
    EXPECT_TRUE(upperCase != lowerCase);
    // Byte order: every upper-case letter sorts before every lower-case one,
    // and digits before letters.
    EXPECT_TRUE(upperCase < lowerCase);
    EXPECT_FALSE(lowerCase < upperCase);
    EXPECT_TRUE(upperCase < other);
    EXPECT_TRUE(TTHValue(std::string(38, 'A') + "2") < TTHValue(std::string(38, 'A') + "B"));

    // The placeholder sorts before any value of letters and digits and two
    // placeholders are equal, whatever text they were made from.
    EXPECT_TRUE(TTHValue() < other);
    EXPECT_FALSE(TTHValue() < TTHValue(PLACEHOLDER));
    EXPECT_TRUE(TTHValue() == TTHValue(PLACEHOLDER));
}

class TTHValueCalculate : public testing::Test {
protected:
    std::string file(const std::string& aName) const { return dir.path() + aName; }

    TempDir dir;
};

TEST_F(TTHValueCalculate, KnownRootsAroundTheFirstLeafBoundary) {
    struct Case {
        size_t zeroBytes;
        const char* root;
    } cases[] = {
        // One empty leaf.
        {0, "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ"},
        // Exactly one full leaf: the root is that leaf's hash.
        {1024, "CMKDYROZKSC6VTM4I7LSMMHPAE4UG3FXPXZGGKY"},
        // A second, one-byte leaf: the root is an inner node.
        {1025, "X5L7BVJUPJZELRNCGIBQ7M32NKBEKCWQLWXSD2Q"},
    };
    for (const Case& c : cases) {
        std::string path = file("zeros-" + std::to_string(c.zeroBytes));
        writeFile(path, std::string(c.zeroBytes, '\0'));
        TTHValue value = calculateFile(path);
        EXPECT_TRUE(value.Valid()) << c.zeroBytes;
        EXPECT_EQ(c.root, value.toBase32()) << c.zeroBytes;
    }
}

TEST_F(TTHValueCalculate, AgreesWithTheRhashToolAcrossTreeShapes) {
    if (!haveRhashTool())
        GTEST_SKIP() << "the rhash command is not installed";
    // Sizes at leaf and tree-level boundaries, where an unpaired node is
    // carried up, and one large enough to span several read blocks.
    const size_t sizes[] = {1, 1023, 1024, 1025, 2048, 3073, 4096 * 3 + 1, 1024 * 1024 + 7};
    for (size_t size : sizes) {
        std::string path = file("random-" + std::to_string(size));
        writeFile(path, pseudoRandomBytes(size, static_cast<uint32_t>(size)));
        TTHValue value = calculateFile(path);
        std::string expected = rhashToolRoot(path);
        ASSERT_EQ(39u, expected.size()) << "rhash printed \"" << expected << "\" for " << size;
        EXPECT_TRUE(value.Valid()) << size;
        // Our own text is upper case; the tool's may not be.
        EXPECT_EQ(upper(expected), value.toBase32()) << size;
    }
}

TEST_F(TTHValueCalculate, FollowsSymbolicLinks) {
    writeFile(file("target"), std::string(1025, '\0'));
    ASSERT_EQ(0, ::symlink(file("target").c_str(), file("link").c_str()));
    EXPECT_EQ("X5L7BVJUPJZELRNCGIBQ7M32NKBEKCWQLWXSD2Q", calculateFile(file("link")).toBase32());
}

TEST_F(TTHValueCalculate, RefusesWhatIsNotAReadableRegularFile) {
    ASSERT_EQ(0, ::mkdir(file("folder").c_str(), 0700));
    ASSERT_EQ(0, ::symlink(file("nowhere").c_str(), file("dangling").c_str()));
    writeFile(file("plain"), "x");

    expectCalculateFails(file("missing"));
    expectCalculateFails(file("folder"));
    expectCalculateFails(file("dangling"));
    // A regular file taken as a folder.
    expectCalculateFails(file("plain") + "/inside");
    expectCalculateFails("/dev/null");
}

TEST_F(TTHValueCalculate, ReadErrorFails) {
    // A regular file whose first read fails with EIO: the process's own
    // memory at address 0, which is never mapped.
    if (::access("/proc/self/mem", R_OK) != 0)
        GTEST_SKIP() << "/proc/self/mem is not available";
    expectCalculateFails("/proc/self/mem");
}

TEST_F(TTHValueCalculate, UnreadableFileFails) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads files whatever their mode";
    writeFile(file("secret"), "data");
    ASSERT_EQ(0, ::chmod(file("secret").c_str(), 0));
    expectCalculateFails(file("secret"));
}

// Regular files in name only: their reads are views of kernel state that may
// wait for ever (/proc/kmsg) or never end. Refused without being read.
TEST_F(TTHValueCalculate, FilesOfTheKernelsPseudoFileSystemsAreRefused) {
    for (const char* path : {"/proc/self/status", "/proc/sys/kernel/hostname", "/proc/kmsg",
                             "/sys/kernel/uevent_seqnum"}) {
        struct stat info;
        if (::stat(path, &info) == 0 && S_ISREG(info.st_mode))
            expectCalculateFails(path);
    }
}

// A stop asked before or during the hash ends it within one block, with its
// own text and without the failure line; the same file hashes once the flag
// is down again.
TEST_F(TTHValueCalculate, StopFlagEndsTheHashWithoutReportingAFailure) {
    writeFile(file("data"), std::string(3 * 1024 * 1024, 'd'));
    ASSERT_TRUE(OpenFileProbe::makeSparseFile(file("huge"), int64_t(64) << 30));

    std::atomic<bool> stop{true};
    testing::internal::CaptureStderr();
    try {
        TTHValue::calculate(Path(file("data"), Path::TYPE_FILE), stop);
        ADD_FAILURE() << "hashed despite the stop";
    } catch (const TTHValueException& e) {
        EXPECT_EQ("TTH calculate stopped", e.what());
    }

    stop = false;
    auto hashing = std::async(std::launch::async, [&] {
        try {
            TTHValue::calculate(Path(file("huge"), Path::TYPE_FILE), stop);
        } catch (const TTHValueException& e) {
            return e.what();
        }
        return std::string("hashed");
    });
    // Stopped once it reads: it must end long before the minutes 64 GiB take.
    const bool reading =
        OpenFileProbe::waitForReading(::getpid(), file("huge"), std::chrono::seconds(30));
    stop = true;
    EXPECT_TRUE(reading);
    ASSERT_EQ(std::future_status::ready, hashing.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ("TTH calculate stopped", hashing.get());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());

    stop = false;
    EXPECT_EQ(calculateFile(file("data")),
              TTHValue::calculate(Path(file("data"), Path::TYPE_FILE), stop));
}

// A FIFO whose writer waits for a reader, and a device node, are refused
// without being opened: the writer still waits, inotify saw no open.
TEST_F(TTHValueCalculate, NeitherAFifoWithAWaitingWriterNorADeviceNodeIsOpened) {
    {
        WaitingFifoWriter writer(file("fifo"));
        ASSERT_TRUE(writer.waiting());
        expectCalculateFails(file("fifo"));
        EXPECT_TRUE(writer.stillWaiting()) << "the FIFO's writer was let through";
    }
    // The null device's numbers: harmless should it be opened.
    if (::mknod(file("node").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0)
        GTEST_SKIP() << "device nodes need CAP_MKNOD";
    OpenWatch nodeOpens(file("node"));
    ASSERT_TRUE(nodeOpens.watching());
    expectCalculateFails(file("node"));
    EXPECT_FALSE(nodeOpens.opened()) << "the device node was opened";
}

TEST_F(TTHValueCalculate, FifoIsRefusedWithoutWaitingForAWriter) {
    const std::string fifo = file("fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));

    auto refused = std::async(std::launch::async, [&] { expectCalculateFails(fifo); });
    if (refused.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Hashing blocked on the FIFO: give it a writer and end-of-file so
        // that the test ends, and report the fault.
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
        ADD_FAILURE() << "calculate blocked on a FIFO";
    }
    refused.get();
}
