// What a download's data file is when the engine goes back to writing it:
// after a pause, after an error ("continue", Reopen) and after a restart.
// Another program had the ".part" or its folder meanwhile: renamed the
// folder away (and back), deleted the file, put a hard or a symbolic link
// to a user's file, a copy, or a second name in its place, or appended
// bytes past the download's size. Or its disk left and came back under
// another device number (with or without a lasting identity), with its
// inode numbers made up anew, or after another disk at the same device
// number (tests/support/MovedDisk plays these disks). The engine never
// writes through a link nor into another file's second name (a link's
// target, a user's file stay as they were), resumes from its listing
// wherever a regular file of one name is there again (its own, a copy, one
// it cannot tell from its own), starts over in a new file where it is gone,
// holds the download while its folder is away or on another disk (making
// nothing), and never lets bytes past the size into the file it finishes.
// Each case runs with the jobs on the calling thread and on the engine's
// disk threads.

#include "virtualfile/VirtualFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "File.h"
#include "netcore/Poller.h"
#include "support/ChunkTestSupport.h"
#include "support/DownloadTestHome.h"
#include "support/VirtualFileJobsTest.h"
#include "support/LoopRunner.h"
#include "support/MovedDisk.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/VirtualFileSerializer.h"

using namespace chunk_test;

namespace {

const uint64_t KiB = 1024;
const uint64_t SIZE = 1024 * KiB;
const uint64_t PIECE = 256 * KiB;
const char* const FOLDER_NOT_AVAILABLE = "The download folder is not available: ";
const char* const DATA_FILE_LOST = "The data file was deleted or replaced: ";
// The lasting identities of the download's disk and of another one.
const char* const OWN_DISK = "0123456789abcdef0123456789abcdef";
const char* const OTHER_DISK = "fedcba9876543210fedcba9876543210";

// When the change is made, and how the engine then goes back to the file.
enum class When {
    // While paused; the pause ends (checkBeforeWriting).
    PAUSED,
    // While running: the next state save sees it; "continue" (Reopen)
    // when that held the file.
    RUNNING,
    // While the engine is stopped; it starts again.
    STOPPED,
};

// What the engine writes into once it goes on.
enum class Outcome {
    // Its own file, keeping what was listed.
    RESUMED,
    // A new file, from nothing.
    STARTED_OVER,
};

// Where the download's file, its folder and a user's file lie.
struct Places {
    explicit Places(const DownloadTestHome& aHome)
        : folder(aHome.downloads().substr(0, aHome.downloads().size() - 1)), away(folder + ".away"),
          part(aHome.downloads() + "film.avi.part"), beside(aHome.path() + "beside.tmp"),
          userFile(aHome.path() + "user.avi") {}

    const std::string folder;
    const std::string away;
    const std::string part;
    // Where another program makes what it then renames in.
    const std::string beside;
    const std::string userFile;
};

class VirtualFileReopenTest : public VirtualFileJobsTest {
protected:
    VirtualFileReopenTest() {
        VirtualFile::setStateSaveInterval(std::chrono::milliseconds(0));
        writeFile(at.userFile, std::string(SIZE, 'u'));
    }
    ~VirtualFileReopenTest() override {
        file.reset();
        jobsCameBack();
        moved_disk::disarm();
    }

    bool opened() {
        return jobsCameBack() && until([this] { return !file->Opening(); }) && jobsCameBack();
    }

    std::string stateFile() const { return VirtualFileSerializer::InfoFile(tth(1)); }

    void open() {
        file = std::make_unique<VirtualFile>(tth(1), SIZE, Path(at.part, Path::TYPE_FILE), false,
                                             manager->Jobs());
        ASSERT_TRUE(opened());
    }

    void arrive(uint64_t aOffset) {
        VirtualFileChunk* chunk = file->AcquireChunk(PIECE, aOffset);
        ASSERT_TRUE(chunk);
        ASSERT_EQ(aOffset, chunk->Offset());
        ASSERT_TRUE(fill(*chunk));
        file->WriteChunk(chunk);
        ASSERT_TRUE(jobsCameBack());
    }

    void arriveRest() {
        for (int round = 0; round < 2 && !file->Finished(); ++round) {
            while (VirtualFileChunk* chunk = file->AcquireChunk(PIECE, 0)) {
                ASSERT_TRUE(fill(*chunk));
                file->WriteChunk(chunk);
                ASSERT_FALSE(file->Error()) << file->ErrorText();
            }
            ASSERT_TRUE(jobsCameBack());
        }
        ASSERT_TRUE(file->Finished());
    }

    void forget() {
        file.reset();
        ASSERT_TRUE(jobsCameBack());
        std::remove(at.part.c_str());
        std::remove(stateFile().c_str());
    }

    const Places at{home};
    std::unique_ptr<VirtualFile> file;
};

// Another program's steps; each puts the new thing beside and renames it
// in, as a program that saves a file does.
void renameIn(const std::string& aFrom, const std::string& aTo) {
    ASSERT_EQ(0, ::rename(aFrom.c_str(), aTo.c_str())) << aFrom;
}

void hardLinkIn(const std::string& aTarget, const std::string& aBeside, const std::string& aPath) {
    ASSERT_EQ(0, ::link(aTarget.c_str(), aBeside.c_str()));
    renameIn(aBeside, aPath);
}

void symbolicLinkIn(const std::string& aTarget, const std::string& aBeside,
                    const std::string& aPath) {
    ASSERT_EQ(0, ::symlink(aTarget.c_str(), aBeside.c_str()));
    renameIn(aBeside, aPath);
}

void copyIn(const std::string& aPath, const std::string& aBeside) {
    writeFile(aBeside, readFile(aPath));
    renameIn(aBeside, aPath);
}

void appendPastEnd(const std::string& aPath) {
    const int fd = ::open(aPath.c_str(), O_WRONLY);
    ASSERT_NE(-1, fd);
    const std::string other(64 * KiB, 'a');
    EXPECT_EQ(static_cast<ssize_t>(other.size()),
              ::pwrite(fd, other.data(), other.size(), static_cast<off_t>(SIZE)));
    ::close(fd);
}

struct Change {
    const char* name;
    std::function<void(const Places&)> make;
    // The folder is away until this brings it back: the file is held in
    // error meanwhile, making nothing. Null for the others.
    std::function<void(const Places&)> bringBack;
    // The folder lies on a disk of its own (MovedDisk) with this identity
    // ("" none); null: on the test's own disk.
    const char* disk = nullptr;
    // Before bringBack: another disk is at the folder's mount point, under
    // the same device number; the file stays held, making and writing
    // nothing on it.
    std::function<void(const Places&)> anotherDiskFirst;
};

void comeBack(const Places& aPlaces, bool aNewDevice, bool aNewInodes, const char* aVolume) {
    renameIn(aPlaces.away, aPlaces.folder);
    moved_disk::remount(aNewDevice, aNewInodes, aVolume);
}

struct ReopenCase {
    const Change& change;
    When when;
    Outcome outcome;
    // The error a state save finds while running ("" none).
    std::string runningError;
};

} // namespace

TEST_P(VirtualFileReopenTest, GoesOnOnlyInItsOwnFile) {
    const Change folderAway{"the folder renamed away",
                            [](const Places& p) { renameIn(p.folder, p.away); },
                            [](const Places& p) { renameIn(p.away, p.folder); }};
    const Change deleted{"the .part deleted",
                         [](const Places& p) { ASSERT_EQ(0, ::unlink(p.part.c_str())); }, nullptr};
    const Change hardLink{"a hard link to a user's file",
                          [](const Places& p) { hardLinkIn(p.userFile, p.beside, p.part); },
                          nullptr};
    const Change symbolicLink{"a symbolic link to a user's file",
                              [](const Places& p) { symbolicLinkIn(p.userFile, p.beside, p.part); },
                              nullptr};
    const Change copy{"a byte copy", [](const Places& p) { copyIn(p.part, p.beside); }, nullptr};
    const Change secondName{
        "a second name",
        [](const Places& p) { ASSERT_EQ(0, ::link(p.part.c_str(), p.beside.c_str())); }, nullptr};
    const Change appended{"bytes appended past the end",
                          [](const Places& p) { appendPastEnd(p.part); }, nullptr};
    const auto goAway = [](const Places& p) { renameIn(p.folder, p.away); };
    const Change backUnderAnotherDevice{
        "the disk back under another device number, its identity kept", goAway,
        [](const Places& p) { comeBack(p, true, false, OWN_DISK); }, OWN_DISK};
    const Change backWithoutIdentity{
        "the disk, which has no lasting identity, back under another device number", goAway,
        [](const Places& p) { comeBack(p, true, false, ""); }, ""};
    const Change inodesMadeUp{"the disk back with its inode numbers made up anew", goAway,
                              [](const Places& p) { comeBack(p, false, true, OWN_DISK); },
                              OWN_DISK};
    const Change anotherDisk{"another disk at the same device number, then its own", goAway,
                             [](const Places&) { moved_disk::remount(false, false, OWN_DISK); },
                             OWN_DISK,
                             [](const Places& p) { comeBack(p, false, false, OTHER_DISK); }};
    const std::string away = FOLDER_NOT_AVAILABLE + at.folder;
    const std::string lost = DATA_FILE_LOST + at.part;
    const ReopenCase cases[] = {
        {folderAway, When::PAUSED, Outcome::RESUMED, ""},
        {folderAway, When::RUNNING, Outcome::RESUMED, away},
        {folderAway, When::STOPPED, Outcome::RESUMED, ""},
        {deleted, When::PAUSED, Outcome::STARTED_OVER, ""},
        {deleted, When::RUNNING, Outcome::STARTED_OVER, lost},
        {deleted, When::STOPPED, Outcome::STARTED_OVER, ""},
        {hardLink, When::PAUSED, Outcome::STARTED_OVER, ""},
        {hardLink, When::RUNNING, Outcome::STARTED_OVER, lost},
        {hardLink, When::STOPPED, Outcome::STARTED_OVER, ""},
        {symbolicLink, When::PAUSED, Outcome::STARTED_OVER, ""},
        {symbolicLink, When::RUNNING, Outcome::STARTED_OVER, lost},
        {symbolicLink, When::STOPPED, Outcome::STARTED_OVER, ""},
        // Not provably the engine's file: it goes on from its listing, and
        // the whole-file check decides.
        {copy, When::PAUSED, Outcome::RESUMED, ""},
        {copy, When::RUNNING, Outcome::RESUMED, lost},
        {copy, When::STOPPED, Outcome::RESUMED, ""},
        // The engine's own file, which a backup (cp -al) gave a second name.
        {secondName, When::PAUSED, Outcome::RESUMED, ""},
        {secondName, When::RUNNING, Outcome::RESUMED, ""},
        {secondName, When::STOPPED, Outcome::RESUMED, ""},
        {appended, When::PAUSED, Outcome::RESUMED, ""},
        {appended, When::RUNNING, Outcome::RESUMED, ""},
        {appended, When::STOPPED, Outcome::RESUMED, ""},
        {backUnderAnotherDevice, When::PAUSED, Outcome::RESUMED, ""},
        {backUnderAnotherDevice, When::RUNNING, Outcome::RESUMED, away},
        {backUnderAnotherDevice, When::STOPPED, Outcome::RESUMED, ""},
        // Cannot be told from the file the engine had: its listing holds.
        {backWithoutIdentity, When::PAUSED, Outcome::RESUMED, ""},
        {backWithoutIdentity, When::RUNNING, Outcome::RESUMED, away},
        {backWithoutIdentity, When::STOPPED, Outcome::RESUMED, ""},
        {inodesMadeUp, When::PAUSED, Outcome::RESUMED, ""},
        {inodesMadeUp, When::RUNNING, Outcome::RESUMED, away},
        {inodesMadeUp, When::STOPPED, Outcome::RESUMED, ""},
        {anotherDisk, When::PAUSED, Outcome::RESUMED, ""},
        {anotherDisk, When::RUNNING, Outcome::RESUMED, away},
        {anotherDisk, When::STOPPED, Outcome::RESUMED, ""},
    };
    static const char* const WHEN[] = {"paused", "running", "stopped"};
    for (const ReopenCase& c : cases) {
        SCOPED_TRACE(std::string(c.change.name) + ", " + WHEN[static_cast<int>(c.when)]);
        if (c.change.disk)
            moved_disk::arm(at.folder, c.change.disk);
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_NO_FATAL_FAILURE(arrive(0));
        ASSERT_NO_FATAL_FAILURE(arrive(PIECE));
        ASSERT_EQ(Ranges({{0, 2 * PIECE}}), listedChunks(stateFile()));
        const std::string stateBefore = readFile(stateFile());

        if (c.when == When::STOPPED) {
            file.reset();
            ASSERT_TRUE(jobsCameBack());
        }
        ASSERT_NO_FATAL_FAILURE(c.change.make(at));
        if (c.when == When::PAUSED) {
            file->checkBeforeWriting();
            ASSERT_TRUE(opened());
        } else if (c.when == When::RUNNING) {
            ASSERT_NO_FATAL_FAILURE(arrive(2 * PIECE));
            EXPECT_EQ(c.runningError, file->ErrorText());
            // A path that names nothing may come back: the listing stays.
            if (c.change.bringBack || &c.change == &deleted) {
                EXPECT_EQ(stateBefore, readFile(stateFile()));
            }
            if (file->Error()) {
                file->Reopen();
                ASSERT_TRUE(opened());
            }
        } else {
            ASSERT_NO_FATAL_FAILURE(open());
        }
        if (c.change.bringBack) {
            // Held, having made nothing; its listing kept for the folder's return.
            EXPECT_TRUE(file->Error());
            EXPECT_EQ(away, file->ErrorText());
            EXPECT_FALSE(exists(at.folder));
            EXPECT_EQ(stateBefore, readFile(stateFile()));
            if (c.change.anotherDiskFirst) {
                ASSERT_NO_FATAL_FAILURE(c.change.anotherDiskFirst(at));
                const std::string partBefore = readFile(at.part);
                file->Reopen();
                ASSERT_TRUE(opened());
                EXPECT_TRUE(file->Error());
                EXPECT_EQ(away, file->ErrorText());
                EXPECT_EQ(partBefore, readFile(at.part));
                EXPECT_EQ(stateBefore, readFile(stateFile()));
            }
            ASSERT_NO_FATAL_FAILURE(c.change.bringBack(at));
            file->Reopen();
            ASSERT_TRUE(opened());
        }
        ASSERT_FALSE(file->Error()) << file->ErrorText();
        if (c.outcome == Outcome::RESUMED) {
            EXPECT_LE(2 * PIECE, file->WritedSize());
        } else {
            EXPECT_EQ(0u, file->WritedSize());
        }

        ASSERT_NO_FATAL_FAILURE(arriveRest());
        struct stat status;
        ASSERT_EQ(0, ::lstat(at.part.c_str(), &status));
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(&c.change == &secondName ? 2u : 1u, status.st_nlink);
        EXPECT_EQ(SIZE, static_cast<uint64_t>(status.st_size));
        EXPECT_TRUE(matchesPattern(readFile(at.part), 0));
        EXPECT_EQ(std::string(SIZE, 'u'), readFile(at.userFile));
        // The second name is the engine's own file's.
        if (&c.change == &secondName)
            EXPECT_EQ(readFile(at.part), readFile(at.beside));

        std::remove(at.beside.c_str());
        moved_disk::disarm();
        ASSERT_NO_FATAL_FAILURE(forget());
        if (HasFailure())
            return;
    }
}

// A piece that was half written when the ".part" went (the connection
// paused, or still sending) has its first half in the old file only: the
// new file gets the whole piece from its buffer, or it finishes with a
// hole that no tree vouches for.
TEST_P(VirtualFileReopenTest, APiecePartlyWrittenIsWrittenWholeIntoANewFile) {
    struct SliceScope {
        const uint64_t before = VirtualFile::getWriteSlice();
        ~SliceScope() { VirtualFile::setWriteSlice(before); }
    } slices;
    VirtualFile::setWriteSlice(16 * KiB);
    const struct {
        const char* name;
        std::function<void(const Places&)> make;
    } changes[] = {
        {"the .part deleted", [](const Places& p) { ASSERT_EQ(0, ::unlink(p.part.c_str())); }},
        {"a hard link to a user's file",
         [](const Places& p) { hardLinkIn(p.userFile, p.beside, p.part); }},
        {"a symbolic link to a user's file",
         [](const Places& p) { symbolicLinkIn(p.userFile, p.beside, p.part); }},
    };
    for (const auto& change : changes) {
        for (const bool connectionKept : {false, true}) {
            SCOPED_TRACE(std::string(change.name) +
                         (connectionKept ? ", the piece still being sent" : ", the piece let go"));
            ASSERT_NO_FATAL_FAILURE(open());
            ASSERT_NO_FATAL_FAILURE(arrive(0));
            VirtualFileChunk* half = file->AcquireChunk(PIECE, PIECE);
            ASSERT_TRUE(half);
            ASSERT_TRUE(fill(*half, PIECE / 2));
            ASSERT_TRUE(jobsCameBack());
            ASSERT_EQ(PIECE / 2, half->StoredOffset());
            if (!connectionKept)
                file->ReleaseChunk(half);

            ASSERT_NO_FATAL_FAILURE(change.make(at));
            file->checkBeforeWriting();
            ASSERT_TRUE(opened());
            ASSERT_FALSE(file->Error()) << file->ErrorText();
            EXPECT_EQ(0u, file->WritedSize());

            if (connectionKept) {
                ASSERT_TRUE(fill(*half));
                file->WriteChunk(half);
            }
            ASSERT_NO_FATAL_FAILURE(arriveRest());
            EXPECT_TRUE(matchesPattern(readFile(at.part), 0));
            EXPECT_EQ(std::string(SIZE, 'u'), readFile(at.userFile));

            std::remove(at.beside.c_str());
            ASSERT_NO_FATAL_FAILURE(forget());
            if (HasFailure())
                return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, VirtualFileReopenTest, ::testing::Values(false, true),
                         VirtualFileJobsTest::jobsName);
