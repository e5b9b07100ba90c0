// A downloader of the test's own connects straight to the engine's
// client-to-client port (talvorn_host, a real engine) and asks files by
// TTH, while the test swaps the shared files behind the engine's back after
// they were hashed: a link to a file outside the share, other bytes of the
// same size with the old modification time, a FIFO another program waits to
// write into. Not one byte of the outside file, nor of the changed bytes
// under the old TTH, may leave; the changed file is hashed again and then
// served under its new TTH; the FIFO is never opened. Both ways a file is
// shared are covered: a shared folder's file and a finished download the
// engine shared itself. A shared folder holding a FIFO and a device node
// from the start is scanned without opening either.

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "File.h"
#include "Path.h"
#include "SimpleXML.h"
#include "TTHValue.h"
#include "clients/dc/DCTestSupport.h"
#include "engine/EngineTestSupport.h"
#include "support/ChildProcess.h"
#include "support/OpenWatch.h"
#include "support/WaitingFifoWriter.h"

namespace engine_test {
namespace {

const size_t FILE_SIZE = 5000;
const char* const NOT_AVAILABLE = "$Error File Not Available|";

std::string bytesOf(char salt) {
    std::string bytes(FILE_SIZE, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131 + static_cast<size_t>(salt)) % 251);
    return bytes;
}

void writeWhole(const std::string& path, const std::string& bytes) {
    File out(path, File::WRITE, File::CREATE | File::TRUNCATE);
    out.write(bytes);
}

std::string tthOf(const std::string& path) {
    return TTHValue::calculate(Path(path, Path::TYPE_FILE)).toBase32();
}

// How the test changes a file after the engine hashed it.
enum class Change {
    // A symbolic link to a file outside the share, in place of the file.
    LINK_OUTSIDE,
    // Other bytes of the same size, written to a new file given the old
    // modification time and renamed over the old one.
    RENAMED_OVER,
    // Other bytes of the same size written into the file itself, its
    // modification time put back afterwards.
    REWRITTEN_IN_PLACE,
    // A FIFO in place of the file, another program waiting in its open to
    // write into it.
    FIFO_WITH_WRITER,
};

void change(Change how, const std::string& path, const std::string& outside,
            const std::string& other, std::unique_ptr<WaitingFifoWriter>& writer) {
    struct stat old;
    ASSERT_EQ(0, ::stat(path.c_str(), &old));
    const timespec times[2] = {old.st_atim, old.st_mtim};
    switch (how) {
    case Change::LINK_OUTSIDE:
        ASSERT_EQ(0, ::unlink(path.c_str()));
        ASSERT_EQ(0, ::symlink(outside.c_str(), path.c_str()));
        break;
    case Change::RENAMED_OVER: {
        const std::string temp = path + ".new";
        writeWhole(temp, other);
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, temp.c_str(), times, 0));
        ASSERT_EQ(0, ::rename(temp.c_str(), path.c_str()));
        break;
    }
    case Change::REWRITTEN_IN_PLACE: {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(static_cast<ssize_t>(other.size()), ::pwrite(fd, other.data(), other.size(), 0));
        EXPECT_EQ(0, ::futimens(fd, times));
        ::close(fd);
        break;
    }
    case Change::FIFO_WITH_WRITER:
        ASSERT_EQ(0, ::unlink(path.c_str()));
        writer = std::make_unique<WaitingFifoWriter>(path);
        ASSERT_TRUE(writer->waiting());
        break;
    }
}

// One answer to an $ADCGET: the command and the bytes it announced.
struct Answer {
    std::string command;
    std::string bytes;
};

// The downloader: a whole handshake as the downloading side, then requests
// one after another on the same connection.
class Downloader {
public:
    explicit Downloader(uint16_t port) : peer(port) {
        EXPECT_TRUE(peer.connected);
        EXPECT_TRUE(peer.handshakeAsDownloader("reader"));
    }

    Answer get(const std::string& identifier) {
        Answer answer;
        if (!peer.send("$ADCGET file " + identifier + " 0 -1|"))
            return answer;
        answer.command = peer.command();
        if (answer.command.rfind("$ADCSND ", 0) == 0) {
            const size_t lastBlank = answer.command.rfind(' ');
            const size_t length = std::stoul(answer.command.substr(lastBlank + 1));
            EXPECT_TRUE(peer.bytes(length, answer.bytes)) << answer.command;
        }
        return answer;
    }
    Answer file(const std::string& tth) { return get("TTH/" + tth); }
    std::string fileList() { return get("files.xml").bytes; }

    // Asks until the engine serves the file; the bytes then. A file not
    // (yet) in the share is answered "File Not Available" each time.
    bool waitServed(const std::string& tth, std::string& bytes) {
        return waitUntil([&] {
            const Answer answer = file(tth);
            if (answer.command == NOT_AVAILABLE)
                return pause();
            bytes = answer.bytes;
            return true;
        });
    }

    // Until the file list no longer names the file.
    bool waitUntilUnlisted(const std::string& name) {
        return waitUntil(
            [&] { return fileList().find("\"" + name + "\"") == std::string::npos || pause(); });
    }

private:
    // Between two requests of a wait: the share thread's tick is a second.
    static bool pause() {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
    }

    dc_test::Peer peer;
};

// The engine with shared folders or a finished download to check (listed
// in "unverified.xml", shared once found good), its client-to-client port
// on 127.0.0.1 and a hub that is not there.
class SharingHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        binary = hostBinary();
        if (binary.empty())
            GTEST_SKIP() << "talvorn_host not built: set TALVORN_HOST_BINARY";
        homeDir = home.path().substr(0, home.path().size() - 1);
        configDir = homeDir + "/.config/talvorn/";
        for (const std::string& folder :
             {configDir + "Incomplete/", shared(), incoming(), outsideFolder()})
            File::ensureDirectory(folder);
        writeWhole(outside(), bytesOf('s'));
    }

    void TearDown() override {
        if (!host)
            return;
        host->signal(SIGTERM);
        const int status = host->waitForExit(ChildProcess::Clock::now() + WAIT_LIMIT);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status;
    }

    std::string shared() const { return home.path() + "shared/"; }
    std::string incoming() const { return home.path() + "incoming/"; }
    std::string outsideFolder() const { return home.path() + "outside/"; }
    std::string outside() const { return outsideFolder() + "key.bin"; }

    // The folder shared() as "Shared", and the others given, name and path.
    void shareFolder(const std::vector<std::pair<std::string, std::string>>& others = {}) {
        std::string roots = "\t<Dir name=\"Shared\" path=\"" + shared() + "\"></Dir>\r\n";
        for (const auto& other : others)
            roots += "\t<Dir name=\"" + other.first + "\" path=\"" + other.second + "\"></Dir>\r\n";
        File out(configDir + "share.xml", File::WRITE, File::CREATE | File::TRUNCATE);
        out.write(SimpleXML::utf8Header + "<Shares>\r\n" + roots + "</Shares>\r\n");
    }

    void listFinishedDownload(const std::string& name, const std::string& tth) {
        File out(configDir + "Incomplete/unverified.xml", File::WRITE,
                 File::CREATE | File::TRUNCATE);
        out.write(SimpleXML::utf8Header + "<Unverified><Download tth=\"" + tth + "\" size=\"" +
                  std::to_string(FILE_SIZE) + "\" path=\"" + incoming() + "\" name=\"" + name +
                  "\" time_sec=\"7\" time_usec=\"0\"/></Unverified>");
    }

    // Until the host has printed its address and token; false when it did not.
    bool start() {
        peerPort = freePort();
        writeSettingsFile(home.path() + "host.xml",
                          loopbackPeerSettings(incoming(), peerPort, freePort()));
        host = std::make_unique<ChildProcess>(
            std::vector<std::string>{binary, "-c", home.path() + "host.xml"},
            ChildProcess::environmentWith("HOME", homeDir));
        const auto deadline = ChildProcess::Clock::now() + WAIT_LIMIT;
        std::string addressLine, tokenLine;
        return host->running() && host->readLine(addressLine, deadline) &&
               host->readLine(tokenLine, deadline);
    }

    std::string binary;
    TempDir home;
    std::string homeDir;
    std::string configDir;
    uint16_t peerPort = 0;
    std::unique_ptr<ChildProcess> host;
};

// Shared folders are scanned in the order of their names: once a file of a
// later one is served, every earlier one was scanned to its end.
TEST_F(SharingHostTest, ScanSharesTheRegularFilesAndOpensNeitherAFifoNorADeviceNode) {
    const std::string regular = bytesOf('r');
    writeWhole(shared() + "regular.bin", regular);
    WaitingFifoWriter writer(shared() + "pipe.bin");
    ASSERT_TRUE(writer.waiting());
    const std::string node = shared() + "node.bin";
    // The null device's numbers: harmless should it be opened.
    if (::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0)
        GTEST_SKIP() << "device nodes need CAP_MKNOD";
    OpenWatch nodeOpens(node);
    ASSERT_TRUE(nodeOpens.watching());
    const std::string later = home.path() + "later/";
    File::ensureDirectory(later);
    writeWhole(later + "last.bin", bytesOf('l'));
    shareFolder({{"Zlast", later}});
    ASSERT_TRUE(start());

    Downloader reader(peerPort);
    std::string served;
    ASSERT_TRUE(reader.waitServed(tthOf(later + "last.bin"), served));
    ASSERT_TRUE(reader.waitServed(tthOf(shared() + "regular.bin"), served));
    EXPECT_TRUE(served == regular) << "the regular file was not served whole";
    const std::string list = reader.fileList();
    EXPECT_NE(list.find("\"regular.bin\""), std::string::npos);
    EXPECT_EQ(list.find("\"pipe.bin\""), std::string::npos);
    EXPECT_EQ(list.find("\"node.bin\""), std::string::npos);
    EXPECT_TRUE(writer.stillWaiting()) << "the FIFO's writer was let through";
    EXPECT_FALSE(nodeOpens.opened()) << "the device node was opened";
}

class UploadIdentityTest : public SharingHostTest,
                           public ::testing::WithParamInterface<std::tuple<bool, Change>> {};

TEST_P(UploadIdentityTest, OnlyTheHashedFileLeavesAndAChangedOneComesBackUnderItsNewTTH) {
    const bool download = std::get<0>(GetParam());
    const Change how = std::get<1>(GetParam());
    const std::string original = bytesOf('a');
    const std::string other = bytesOf('b');
    const std::string name = "victim.bin";
    const std::string path = (download ? incoming() : shared()) + name;
    writeWhole(path, original);
    const std::string oldTTH = tthOf(path);
    // A link inside the share to a file the scan skips itself: reached only
    // through the link, whose absolute target lies in the same root.
    const std::string inner = shared() + "hidden.part";
    if (!download) {
        writeWhole(inner, bytesOf('i'));
        ASSERT_EQ(0, ::symlink(inner.c_str(), (shared() + "alias.bin").c_str()));
    }
    if (download)
        listFinishedDownload(name, oldTTH);
    else
        shareFolder();
    ASSERT_TRUE(start());

    Downloader reader(peerPort);
    std::string served;
    ASSERT_TRUE(reader.waitServed(oldTTH, served));
    EXPECT_TRUE(served == original) << "the hashed file was not served whole";
    if (!download) {
        ASSERT_TRUE(reader.waitServed(tthOf(inner), served));
        EXPECT_TRUE(served == bytesOf('i')) << "the file behind the link inside was not served";
    }

    std::unique_ptr<WaitingFifoWriter> writer;
    change(how, path, outside(), other, writer);
    const Answer afterChange = reader.file(oldTTH);
    EXPECT_EQ(afterChange.command, NOT_AVAILABLE);
    EXPECT_FALSE(afterChange.bytes == bytesOf('s')) << "the outside file was sent";
    EXPECT_FALSE(afterChange.bytes == other) << "changed bytes were sent under the old TTH";

    if (how == Change::LINK_OUTSIDE) {
        // The rescan drops the link: no TTH ever names the outside file.
        EXPECT_TRUE(reader.waitUntilUnlisted(name));
        EXPECT_EQ(reader.file(tthOf(outside())).command, NOT_AVAILABLE);
    } else if (how == Change::FIFO_WITH_WRITER) {
        // Neither the request nor the rescan that drops the FIFO opened it.
        EXPECT_TRUE(reader.waitUntilUnlisted(name));
        EXPECT_TRUE(writer->stillWaiting()) << "the FIFO's writer was let through";
    } else {
        ASSERT_TRUE(reader.waitServed(tthOf(path), served));
        EXPECT_TRUE(served == other) << "the changed file was not served under its new TTH";
    }
    EXPECT_EQ(reader.file(oldTTH).command, NOT_AVAILABLE);
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<bool, Change>>& info) {
    const char* const changes[] = {"LinkOutside", "RenamedOverSameSizeAndTime",
                                   "RewrittenInPlaceSameSizeAndTime", "SwappedForAFifoWithAWriter"};
    return std::string(std::get<0>(info.param) ? "SharedDownload" : "SharedFolderFile") +
           changes[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Changes, UploadIdentityTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Change::LINK_OUTSIDE,
                                                              Change::RENAMED_OVER,
                                                              Change::REWRITTEN_IN_PLACE,
                                                              Change::FIFO_WITH_WRITER)),
                         caseName);

} // namespace
} // namespace engine_test
