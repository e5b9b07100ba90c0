// A download's data file is written only when it is a regular file: a FIFO
// or a device node at its name (or behind a link, or swapped in between
// the look at the name and its open) is never opened, so no FIFO's waiting
// writer is let through and no driver's open runs.

#include "virtualfile/OwnDataFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "File.h"
#include "FileException.h"
#include "support/ChunkTestSupport.h"
#include "support/FailingSyscalls.h"
#include "support/OpenWatch.h"
#include "support/TempDir.h"
#include "support/WaitingFifoWriter.h"

using namespace chunk_test;

namespace {

// What another program puts at the name.
enum class Special { FIFO, DEVICE };

// A FIFO with a writer waiting for a reader, or a device node that tells
// whether it was opened; made at aPath.
class SpecialFile {
public:
    SpecialFile(Special aKind, const std::string& aPath) {
        if (aKind == Special::FIFO) {
            writer = std::make_unique<WaitingFifoWriter>(aPath);
            made = writer->waiting();
            return;
        }
        // The null device's numbers: harmless should it be opened.
        if (::mknod(aPath.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0)
            return;
        watch = std::make_unique<OpenWatch>(aPath);
        made = watch->watching();
    }

    bool made = false;

    // Whether anything opened it since it was made.
    bool opened() {
        if (writer)
            return !writer->stillWaiting();
        return watch->opened();
    }

private:
    std::unique_ptr<WaitingFifoWriter> writer;
    std::unique_ptr<OpenWatch> watch;
};

const char* nameOf(Special aKind) {
    return aKind == Special::FIFO ? "FIFO" : "device node";
}

std::unique_ptr<File> openOrNull(const std::function<std::unique_ptr<File>()>& aOpen) {
    try {
        return aOpen();
    } catch (const FileException&) {
        return nullptr;
    }
}

} // namespace

// Every way a file is opened for writing: a FIFO or a device node, at the
// name or behind a link to it, is refused without being opened.
TEST(OwnDataFileTest, AFileOpenedForWritingIsNeverAFifoOrADevice) {
    struct Mode {
        const char* name;
        File::access_t access;
        int mode;
    };
    const Mode modes[] = {
        {"read and write", File::RW, File::OPEN},
        {"read and write, no link followed", File::RW, File::OPEN | File::NO_FOLLOW},
        {"write, made or emptied", File::WRITE, File::CREATE | File::TRUNCATE},
    };
    for (const Mode& mode : modes) {
        for (const Special kind : {Special::FIFO, Special::DEVICE}) {
            for (const bool linked : {false, true}) {
                SCOPED_TRACE(std::string(mode.name) + ", " + nameOf(kind) +
                             (linked ? " behind a link" : ""));
                TempDir tmp;
                const std::string path = tmp.path() + "film.avi.part";
                SpecialFile special(kind, linked ? tmp.path() + "target" : path);
                if (!special.made) {
                    ASSERT_EQ(Special::DEVICE, kind) << "the FIFO could not be made";
                    continue;
                }
                if (linked) {
                    ASSERT_EQ(0, ::symlink("target", path.c_str()));
                }
                EXPECT_EQ(nullptr, openOrNull([&] {
                              return std::make_unique<File>(path, mode.access, mode.mode);
                          }));
                EXPECT_FALSE(special.opened()) << "it was opened";
            }
        }
    }
}

// The engine's own ".part" looked at, then replaced by a FIFO or a device
// node before it is opened: what is then at the name is not opened.
TEST(OwnDataFileTest, AFifoOrADeviceSwappedInBeforeTheOpenIsNotOpened) {
    for (const Special kind : {Special::FIFO, Special::DEVICE}) {
        SCOPED_TRACE(nameOf(kind));
        TempDir tmp;
        const std::string part = tmp.path() + "film.avi.part";
        writeFile(part, std::string(4096, 'd'));
        std::unique_ptr<SpecialFile> special;
        failing_syscalls::beforeOpen(part, 1, [&] {
            std::remove(part.c_str());
            special = std::make_unique<SpecialFile>(kind, part);
        });
        OwnDataFile::Opened opened;
        try {
            opened = OwnDataFile::open(part, File::Stamp(), true);
        } catch (const FileException&) {
        }
        failing_syscalls::disarm();
        ASSERT_TRUE(special) << "the .part was never opened";
        if (!special->made) {
            ASSERT_EQ(Special::DEVICE, kind) << "the FIFO could not be made";
            continue;
        }
        EXPECT_FALSE(special->opened()) << "it was opened";
        if (opened.file) {
            struct stat status;
            ASSERT_EQ(0, ::fstat(opened.file->descriptor(), &status));
            EXPECT_TRUE(S_ISREG(status.st_mode));
        }
    }
}
