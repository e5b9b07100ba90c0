#include "share/SharedFileOpener.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "share/ShareTestSupport.h"
#include "support/FailingSyscalls.h"
#include "support/OpenWatch.h"
#include "support/TempDir.h"
#include "support/WaitingFifoWriter.h"

using namespace sharetest;

namespace {

// The links a shared folder may hold, and whether a file reached through
// each is opened: only one whose fully resolved target lies inside the same
// root, whatever form the link takes; a root that is a single file is never
// followed when it is a link itself.
TEST(SharedFileOpenerTest, OpensOnlyWhatResolvesInsideTheRoot) {
    TempDir tmp;
    const std::string root = tmp.path() + "root/";
    writeFile(root + "sub/real.bin", "inside");
    writeFile(tmp.path() + "outside/key.bin", "secret");
    struct Case {
        const char* link;
        std::string target;
        bool opened;
    };
    const Case cases[] = {
        {"absolute-inside.bin", root + "sub/real.bin", true},
        {"relative-inside.bin", "sub/real.bin", true},
        {"absolute-outside.bin", tmp.path() + "outside/key.bin", false},
        {"relative-outside.bin", "../outside/key.bin", false},
        {"folder-outside", tmp.path() + "outside", false},
        {"dangling.bin", root + "gone.bin", false},
    };
    for (const Case& c : cases)
        ASSERT_EQ(0, ::symlink(c.target.c_str(), (root + c.link).c_str())) << c.link;
    const Path rootPath(root, Path::TYPE_DIR);
    for (const Case& c : cases) {
        const std::string at =
            std::string(c.link) +
            (std::string(c.link).find('.') == std::string::npos ? "/key.bin" : "");
        const auto file = SharedFileOpener::open(rootPath, Path(root + at, Path::TYPE_FILE));
        EXPECT_EQ(c.opened, file != nullptr) << c.link;
        if (file) {
            EXPECT_EQ("inside", file->read()) << c.link;
        }
    }

    const Path fileRoot(root + "sub/real.bin", Path::TYPE_FILE);
    EXPECT_NE(nullptr, SharedFileOpener::open(fileRoot, fileRoot));
    const Path linkRoot(root + "absolute-inside.bin", Path::TYPE_FILE);
    EXPECT_EQ(nullptr, SharedFileOpener::open(linkRoot, linkRoot));
}

// A link swapped in after the path was resolved is not followed.
TEST(SharedFileOpenerTest, ResolvedPathIsOpenedWithoutFollowingALinkPutThereSince) {
    TempDir tmp;
    writeFile(tmp.path() + "outside/key.bin", "secret");
    const std::string path = tmp.path() + "root/victim.bin";
    writeFile(path, "hashed");
    const std::string resolved = File::realPath(path);
    ASSERT_FALSE(resolved.empty());
    ASSERT_EQ(0, ::unlink(path.c_str()));
    ASSERT_EQ(0, ::symlink((tmp.path() + "outside/key.bin").c_str(), path.c_str()));
    EXPECT_THROW(File::openResolved(resolved), FileException);
}

// What lies at a shared file's name.
enum class Entry { REGULAR, LINK_TO_REGULAR, FIFO, LINK_TO_FIFO, DEVICE, LINK_TO_DEVICE };

// The ways a file the engine did not make is opened for reading, given the
// root (a folder, its prefix resolved) and the file.
struct Opener {
    const char* name;
    // Whether a final link to a regular file inside the root is followed.
    bool followsLink;
    std::function<std::unique_ptr<File>(const std::string& aRoot, const std::string& aFile)> open;
};

std::unique_ptr<File> orNull(const std::function<std::unique_ptr<File>()>& aOpen) {
    try {
        return aOpen();
    } catch (const FileException&) {
        return nullptr;
    }
}

// Only a regular file is ever opened, whatever opens it: a FIFO's writer
// waiting for a reader is not let through, and a device node's open is
// never made (inotify sees none), also behind a link, and also where a
// sandbox refuses openat2. A regular file opens and reads.
TEST(SharedFileOpenerTest, OnlyARegularFileIsOpenedAndNoFifoOrDeviceSeesAnOpen) {
    const Opener openers[] = {
        {"File's constructor", true,
         [](const std::string&, const std::string& aFile) {
             return orNull([&] { return std::make_unique<File>(aFile, File::READ, File::OPEN); });
         }},
        {"File::openResolved", false,
         [](const std::string&, const std::string& aFile) {
             return orNull([&] { return File::openResolved(aFile); });
         }},
        {"File::openResolved where openat2 is refused", false,
         [](const std::string&, const std::string& aFile) {
             failing_syscalls::arm(failing_syscalls::OPENAT2, aFile, 1, ENOSYS);
             auto file = orNull([&] { return File::openResolved(aFile); });
             failing_syscalls::disarm();
             return file;
         }},
        {"a shared folder's file", true,
         [](const std::string& aRoot, const std::string& aFile) {
             return SharedFileOpener::open(Path(aRoot, Path::TYPE_DIR), Path(aFile, Path::TYPE_FILE));
         }},
        {"a shared file", false,
         [](const std::string&, const std::string& aFile) {
             const Path root(aFile, Path::TYPE_FILE);
             return SharedFileOpener::open(root, root);
         }},
    };
    const Entry entries[] = {Entry::REGULAR, Entry::LINK_TO_REGULAR, Entry::FIFO,
                             Entry::LINK_TO_FIFO, Entry::DEVICE, Entry::LINK_TO_DEVICE};
    const char* const entryNames[] = {"regular file", "link to a regular file", "FIFO",
                                      "link to a FIFO", "device node", "link to a device node"};
    bool devicesMade = true;
    for (const Opener& opener : openers) {
        for (const Entry entry : entries) {
            SCOPED_TRACE(std::string(opener.name) + ", " + entryNames[static_cast<int>(entry)]);
            TempDir tmp;
            const std::string root = File::realPath(tmp.path()) + "/";
            const std::string file = root + "entry.bin";
            const std::string target = root + "target";
            const bool linked = entry == Entry::LINK_TO_REGULAR || entry == Entry::LINK_TO_FIFO ||
                                entry == Entry::LINK_TO_DEVICE;
            const std::string special = linked ? target : file;
            std::unique_ptr<WaitingFifoWriter> writer;
            std::unique_ptr<OpenWatch> watch;
            switch (entry) {
            case Entry::REGULAR:
            case Entry::LINK_TO_REGULAR:
                writeFile(special, "bytes");
                break;
            case Entry::FIFO:
            case Entry::LINK_TO_FIFO:
                writer = std::make_unique<WaitingFifoWriter>(special);
                ASSERT_TRUE(writer->waiting());
                break;
            case Entry::DEVICE:
            case Entry::LINK_TO_DEVICE:
                // The null device's numbers: harmless should it be opened.
                if (::mknod(special.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) {
                    ASSERT_EQ(EPERM, errno);
                    devicesMade = false;
                    continue;
                }
                watch = std::make_unique<OpenWatch>(special);
                ASSERT_TRUE(watch->watching());
                break;
            }
            if (linked) {
                ASSERT_EQ(0, ::symlink("target", file.c_str()));
            }

            const std::unique_ptr<File> opened = opener.open(root, file);
            const bool regular = entry == Entry::REGULAR || entry == Entry::LINK_TO_REGULAR;
            const bool expected =
                entry == Entry::REGULAR || (entry == Entry::LINK_TO_REGULAR && opener.followsLink);
            EXPECT_EQ(expected, opened != nullptr);
            if (opened && regular) {
                EXPECT_EQ("bytes", opened->read());
            }
            if (writer) {
                EXPECT_TRUE(writer->stillWaiting()) << "the FIFO's writer was let through";
            }
            if (watch) {
                EXPECT_FALSE(watch->opened()) << "the device node was opened";
            }
        }
    }
    if (!devicesMade)
        GTEST_SKIP() << "device nodes need CAP_MKNOD: their cases did not run";
}

} // namespace
