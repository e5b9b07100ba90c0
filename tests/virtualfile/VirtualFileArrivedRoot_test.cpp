// A download's Tiger tree is hashed beside the writes of its pieces, and a
// finished file gives the root of exactly the bytes it took in: whatever
// the pieces' order, sizes and alignment, and also when a piece was given
// back halfway and filled again. A file that cannot vouch for its bytes
// (chunks loaded from the state file, a memory-only file) gives none, and
// its finished download is hashed whole, and so is one whose ".part"
// another program changed: cut, written over or punched while paused, or
// holding a hole at the end. Each case runs with the jobs on the calling
// thread and on the engine's disk and hash threads.

#include "virtualfile/VirtualFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "File.h"
#include "netcore/Poller.h"
#include "support/ChunkTestSupport.h"
#include "support/DownloadTestHome.h"
#include "support/VirtualFileJobsTest.h"
#include "support/LoopRunner.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/VirtualFileSerializer.h"

using namespace chunk_test;

namespace {

const uint64_t KiB = 1024;
const uint64_t MiB = 1024 * KiB;
struct Piece {
    uint64_t offset;
    uint64_t size;
};

// How the pieces of a file arrive.
struct Layout {
    const char* name;
    uint64_t fileSize;
    std::vector<Piece> pieces;
    // Each piece arrives in steps of this many bytes (slices are written,
    // and hashed, while it fills).
    uint64_t step;
    // Every second piece is given back after half its bytes, then
    // acquired again and filled to its end.
    bool giveBackHalfway;
};

std::vector<Piece> cut(uint64_t aFileSize, const std::vector<uint64_t>& aSizes) {
    std::vector<Piece> pieces;
    uint64_t offset = 0;
    for (size_t i = 0; offset < aFileSize; ++i) {
        const uint64_t size = std::min(aSizes[i % aSizes.size()], aFileSize - offset);
        pieces.push_back({offset, size});
        offset += size;
    }
    return pieces;
}

std::vector<Piece> shuffled(std::vector<Piece> aPieces, unsigned aSeed) {
    std::mt19937 random(aSeed);
    std::shuffle(aPieces.begin(), aPieces.end(), random);
    return aPieces;
}

class VirtualFileArrivedRootTest : public VirtualFileJobsTest {
protected:
    VirtualFileArrivedRootTest() {
    }
    ~VirtualFileArrivedRootTest() override {
        file.reset();
        jobsCameBack();
    }


    Path dataPath() const { return Path(home.downloads() + "file.part", Path::TYPE_FILE); }

    void openFile(uint64_t aSize) {
        file = std::make_unique<VirtualFile>(tth(1), aSize, dataPath(), false, manager->Jobs());
        ASSERT_TRUE(until([this] { return !file->Opening(); }));
        ASSERT_FALSE(file->Error()) << file->ErrorText();
    }

    void fillInSteps(VirtualFileChunk& aChunk, uint64_t aUpTo, uint64_t aStep) {
        while (aChunk.SelfOffset() < aUpTo)
            ASSERT_TRUE(fill(aChunk, std::min(aStep, aUpTo - aChunk.SelfOffset())));
    }

    void arrive(const Layout& aLayout) {
        for (size_t i = 0; i < aLayout.pieces.size(); ++i) {
            const Piece& piece = aLayout.pieces[i];
            VirtualFileChunk* chunk = file->AcquireChunk(piece.size, piece.offset);
            ASSERT_TRUE(chunk);
            ASSERT_EQ(piece.offset, chunk->Offset());
            ASSERT_EQ(piece.size, chunk->Size());
            if (aLayout.giveBackHalfway && i % 2 == 1) {
                ASSERT_NO_FATAL_FAILURE(fillInSteps(*chunk, piece.size / 2, aLayout.step));
                file->ReleaseChunk(chunk);
                // Whatever of it went to the disk and the hash comes back
                // meanwhile; the bytes stay with the chunk.
                ASSERT_TRUE(jobsCameBack());
                ASSERT_EQ(chunk, file->AcquireChunk(piece.size, 0));
            }
            ASSERT_NO_FATAL_FAILURE(fillInSteps(*chunk, piece.size, aLayout.step));
            file->WriteChunk(chunk);
            ASSERT_FALSE(file->Error()) << file->ErrorText();
        }
        ASSERT_TRUE(jobsCameBack());
        // A layout of part of the file leaves it unfinished.
        if (file->Completed()) {
            ASSERT_TRUE(until([this] { return file->Finished(); }));
        }
    }

    // Whatever is still missing, in pieces of aPiece bytes, until finished;
    // bytes the finish finds missing are given once more.
    void arriveRest(uint64_t aPiece) {
        for (int round = 0; round < 2 && !file->Finished(); ++round) {
            while (VirtualFileChunk* chunk = file->AcquireChunk(aPiece, 0)) {
                ASSERT_TRUE(fill(*chunk));
                file->WriteChunk(chunk);
                ASSERT_FALSE(file->Error()) << file->ErrorText();
            }
            ASSERT_TRUE(jobsCameBack());
        }
        ASSERT_TRUE(file->Finished());
    }

    std::unique_ptr<VirtualFile> file;
};

} // namespace

TEST_P(VirtualFileArrivedRootTest, FinishedFileGivesTheRootOfItsBytesWhateverTheirOrder) {
    const uint64_t size = 6 * MiB + 777;
    const Layout layouts[] = {
        {"in order, pieces of 1 MiB + 3 bytes", size, cut(size, {MiB + 3}), 64 * KiB, false},
        {"out of order, unaligned sizes", size,
         shuffled(cut(size, {1500 * KiB + 1, 333, 2 * MiB - 1, 700 * KiB + 512}), 7), 100 * KiB + 1,
         false},
        {"in steps of a few bytes", 300 * KiB + 5, shuffled(cut(300 * KiB + 5, {100 * KiB + 1}), 3),
         1000, false},
        {"given back halfway and filled again", size,
         shuffled(cut(size, {2 * MiB + 100, 1500 * KiB - 7}), 11), 64 * KiB, true},
        {"one piece, one byte", 1, {{0, 1}}, 1, false},
        {"a leaf and a byte, split at it", 1025, {{1024, 1}, {0, 1024}}, 1, false},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        ASSERT_NO_FATAL_FAILURE(openFile(layout.fileSize));
        ASSERT_NO_FATAL_FAILURE(arrive(layout));
        const TTHValue whole = TTHValue::calculate(file->getPath());
        EXPECT_EQ(whole, file->ArrivedRoot());
        // The stamp is the data file's as the last write left it.
        File::Stamp now;
        ASSERT_TRUE(File::stampOf(dataPath().nativePath(), now));
        EXPECT_EQ(now, file->FinishedStamp());
        EXPECT_EQ(layout.fileSize, now.size);

        file.reset();
        ASSERT_TRUE(jobsCameBack());
        std::remove(dataPath().nativePath().c_str());
        if (HasFailure())
            return;
    }
}

// Bytes written in an earlier run were never hashed here: a file that
// loaded chunks from its state file gives no root, nor does one whose data
// file holds bytes past its end, a memory-only file, or a file not
// finished yet.
TEST_P(VirtualFileArrivedRootTest, FileThatCannotVouchForEveryByteGivesNoRoot) {
    const uint64_t size = 3 * MiB;
    ASSERT_NO_FATAL_FAILURE(openFile(size));
    VirtualFileChunk* chunk = file->AcquireChunk(size / 2, 0);
    ASSERT_TRUE(chunk);
    ASSERT_NO_FATAL_FAILURE(fillInSteps(*chunk, size / 2, 256 * KiB));
    file->WriteChunk(chunk);
    ASSERT_TRUE(jobsCameBack());
    EXPECT_FALSE(file->ArrivedRoot().Valid());
    // Closing saves the state file; the next run loads it.
    file.reset();
    ASSERT_TRUE(jobsCameBack());

    ASSERT_NO_FATAL_FAILURE(openFile(size));
    ASSERT_EQ(size / 2, file->WritedSize());
    ASSERT_NO_FATAL_FAILURE(arrive({"second half", size, {{size / 2, size / 2}}, 256 * KiB, false}));
    EXPECT_TRUE(file->Finished());
    EXPECT_FALSE(file->ArrivedRoot().Valid());

    // A ".part" that was there already, longer than the file, is cut to
    // the file's size when it is opened: every byte left in it then arrived
    // in this run. (The finished file's listing of the whole file goes
    // too: this is a new download.)
    file.reset();
    ASSERT_TRUE(jobsCameBack());
    std::remove(dataPath().nativePath().c_str());
    std::remove(VirtualFileSerializer::InfoFile(tth(1)).c_str());
    writeFile(dataPath().nativePath(), std::string(size + 10, 'x'));
    ASSERT_NO_FATAL_FAILURE(openFile(size));
    ASSERT_NO_FATAL_FAILURE(arrive({"over a longer file", size, {{0, size}}, 256 * KiB, false}));
    EXPECT_TRUE(file->Finished());
    EXPECT_EQ(size, file->FinishedStamp().size);
    EXPECT_EQ(TTHValue::calculate(file->getPath()), file->ArrivedRoot());

    VirtualFile memoryOnly(tth(2), 100);
    VirtualFileChunk* inMemory = memoryOnly.AcquireChunk(100, 0);
    ASSERT_TRUE(inMemory);
    ASSERT_TRUE(fill(*inMemory));
    memoryOnly.WriteChunk(inMemory);
    ASSERT_TRUE(memoryOnly.Completed());
    EXPECT_FALSE(memoryOnly.ArrivedRoot().Valid());
}

namespace {

void truncateTo(const std::string& aPath, off_t aSize) {
    ASSERT_EQ(0, ::truncate(aPath.c_str(), aSize));
}

void overwrite(const std::string& aPath, off_t aAt, size_t aLength) {
    const int fd = ::open(aPath.c_str(), O_WRONLY);
    ASSERT_NE(-1, fd);
    const std::string other(aLength, '\x5a');
    EXPECT_EQ(static_cast<ssize_t>(aLength), ::pwrite(fd, other.data(), aLength, aAt));
    ::close(fd);
}

void punchHole(const std::string& aPath, off_t aAt, off_t aLength) {
    const int fd = ::open(aPath.c_str(), O_WRONLY);
    ASSERT_NE(-1, fd);
    EXPECT_EQ(0, ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, aAt, aLength));
    ::close(fd);
}

} // namespace

// The download goes on after a pause during which another program had its
// ".part": the tree vouches only for a file as the engine's last write left
// it. Listed bytes past a cut or in a hole are fetched again; a file
// written over keeps its listing but is read whole at the end.
TEST_P(VirtualFileArrivedRootTest, FileChangedWhilePausedIsNotVouchedForByTheTree) {
    const uint64_t size = 4 * MiB;
    const uint64_t half = size / 2;
    struct Change {
        const char* name;
        std::function<void(const std::string&)> change;
        // Bytes still listed once the check is back.
        uint64_t listedAfter;
        bool vouched;
    };
    const Change changes[] = {
        {"untouched", [](const std::string&) {}, half, true},
        {"cut to nothing", [](const std::string& aPath) { truncateTo(aPath, 0); }, 0, false},
        {"cut inside the listed bytes", [](const std::string& aPath) { truncateTo(aPath, MiB + 5); },
         MiB + 5, false},
        {"written over, same size", [](const std::string& aPath) { overwrite(aPath, 100 * KiB, MiB); },
         half, false},
        {"a hole punched", [](const std::string& aPath) { punchHole(aPath, 512 * KiB, 256 * KiB); },
         half - 256 * KiB, false},
        {"deleted", [](const std::string& aPath) { std::remove(aPath.c_str()); }, 0, false},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        ASSERT_NO_FATAL_FAILURE(openFile(size));
        ASSERT_NO_FATAL_FAILURE(arrive({"first half", size, {{0, half}}, 256 * KiB, false}));
        ASSERT_EQ(half, file->WritedSize());
        ASSERT_NO_FATAL_FAILURE(change.change(dataPath().nativePath()));

        file->checkBeforeWriting();
        ASSERT_TRUE(jobsCameBack());
        ASSERT_TRUE(until([this] { return !file->Opening(); }));
        ASSERT_FALSE(file->Error()) << file->ErrorText();
        // Bytes beside a hole (a block's worth, zeros where a write filled
        // its block) go too.
        EXPECT_LE(file->WritedSize(), change.listedAfter);
        EXPECT_GE(file->WritedSize() + (change.vouched ? 0 : 128 * KiB), change.listedAfter);
        ASSERT_NO_FATAL_FAILURE(arriveRest(MiB));
        EXPECT_EQ(change.vouched, file->ArrivedRoot().Valid());
        if (change.vouched) {
            EXPECT_EQ(TTHValue::calculate(file->getPath()), file->ArrivedRoot());
        }
        // What was fetched again made the file whole wherever it was cut.
        if (change.listedAfter != half || change.vouched) {
            EXPECT_TRUE(matchesPattern(readFile(dataPath().nativePath()), 0));
        }

        file.reset();
        ASSERT_TRUE(jobsCameBack());
        std::remove(dataPath().nativePath().c_str());
        std::remove(VirtualFileSerializer::InfoFile(tth(1)).c_str());
        if (HasFailure())
            return;
    }
}

// Cut while the download runs: what was written before the cut is a hole
// in the file at its finish, which the tree knows nothing of. The hole is
// fetched again, and the tree no longer decides.
TEST_P(VirtualFileArrivedRootTest, FinishedFileWithAHoleIsNotVouchedForByTheTree) {
    const uint64_t size = 4 * MiB;
    ASSERT_NO_FATAL_FAILURE(openFile(size));
    ASSERT_NO_FATAL_FAILURE(arrive({"first half", size, {{0, size / 2}}, 256 * KiB, false}));
    ASSERT_NO_FATAL_FAILURE(truncateTo(dataPath().nativePath(), 0));
    ASSERT_NO_FATAL_FAILURE(arriveRest(MiB));
    EXPECT_EQ(size, file->FinishedStamp().size);
    EXPECT_FALSE(file->ArrivedRoot().Valid());
    EXPECT_TRUE(matchesPattern(readFile(dataPath().nativePath()), 0));
}

// A ".part" deleted while the download runs is noticed at the next state
// save: the file is held in error, its state file kept (a path that names
// nothing may come back), and one Reopen, which finds the folder there but
// not the file, starts it over at its path and drops the listing.
TEST_P(VirtualFileArrivedRootTest, DataFileDeletedWhileRunningIsHeldAndStartsOverOnReopen) {
    const uint64_t size = 4 * MiB;
    VirtualFile::setStateSaveInterval(std::chrono::milliseconds(0));
    ASSERT_NO_FATAL_FAILURE(openFile(size));
    ASSERT_NO_FATAL_FAILURE(arrive({"a first piece", size, {{0, MiB}}, 256 * KiB, false}));
    ASSERT_EQ(0, std::remove(dataPath().nativePath().c_str()));
    VirtualFileChunk* chunk = file->AcquireChunk(MiB, MiB);
    ASSERT_TRUE(chunk);
    ASSERT_TRUE(fill(*chunk));
    file->WriteChunk(chunk);
    ASSERT_TRUE(jobsCameBack());
    VirtualFile::setStateSaveInterval(std::chrono::milliseconds(1000));
    ASSERT_TRUE(file->Error());
    EXPECT_NE(std::string::npos, file->ErrorText().find("deleted or replaced")) << file->ErrorText();
    EXPECT_TRUE(exists(VirtualFileSerializer::InfoFile(tth(1))));

    file->Reopen();
    ASSERT_TRUE(jobsCameBack());
    ASSERT_TRUE(until([this] { return !file->Opening(); }));
    ASSERT_FALSE(file->Error()) << file->ErrorText();
    EXPECT_EQ(0u, file->WritedSize());
    EXPECT_FALSE(exists(VirtualFileSerializer::InfoFile(tth(1))));
    ASSERT_NO_FATAL_FAILURE(arriveRest(MiB));
    EXPECT_TRUE(matchesPattern(readFile(dataPath().nativePath()), 0));
}

INSTANTIATE_TEST_SUITE_P(Jobs, VirtualFileArrivedRootTest, ::testing::Values(false, true),
                         VirtualFileJobsTest::jobsName);
