// A write, a sync or a state file's rename that fails once, at each place a
// download's disk work can meet it: the file goes into error, every piece
// of it comes back (none is left waiting for a write that will never
// report), the state file lists only bytes that are on disk, and once the
// file is opened again (the user's "continue") it completes byte-equal.
// The Tiger tree hashed as the pieces arrived survives a failed write (the
// piece is hashed again when fetched again) and gives the file's root; a
// failed sync or state save gives it up, so that the file is hashed whole.
// Each case runs with the jobs on the calling thread and on the engine's
// disk threads.

#include "virtualfile/VirtualFileManager.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "netcore/Poller.h"
#include "support/ChunkTestSupport.h"
#include "support/DownloadTestHome.h"
#include "support/VirtualFileJobsTest.h"
#include "support/FailingSyscalls.h"
#include "support/LoopRunner.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileSerializer.h"

using namespace chunk_test;
namespace fail = failing_syscalls;

namespace {

const uint64_t KiB = 1024;
// Small slices keep the files small; the jobs are shaped as with any.
const uint64_t SLICE = 4 * KiB;
// Ten write slices: two jobs while it fills, and its tail when taken in.
const uint64_t CHUNK = 10 * SLICE;
const uint64_t CHUNKS = 4;
struct Fault {
    const char* name;
    fail::Call call;
    // Which of the calls on the data file (or on the state file, for a
    // rename) fails.
    int nth;
    int error;
    // Spaced-out state saves: only the first chunk's, then the last sync.
    bool spacedSaves;
};

// The first chunk's slices are pwrite calls 1-10; the second's 11-20.
const Fault FAULTS[] = {
    {"first write of a piece", fail::PWRITE, 11, ENOSPC, false},
    {"middle write of a piece", fail::PWRITE, 15, EIO, false},
    {"last write of a piece", fail::PWRITE, 20, ENOSPC, false},
    {"sync before a state save", fail::FDATASYNC, 1, EIO, false},
    {"last sync of the finished file", fail::FDATASYNC, 2, EIO, true},
    {"rename of the state file", fail::RENAME, 1, ENOSPC, false},
};

class VirtualFileDiskFaultsTest : public VirtualFileJobsTest {
protected:
    VirtualFileDiskFaultsTest() {
        VirtualFile::setWriteSlice(SLICE);
        DownloadTestHome::setMinChunk(static_cast<int32_t>(CHUNK));
    }
    ~VirtualFileDiskFaultsTest() override {
        fail::disarm();
        if (handle)
            manager->Close(handle);
        VirtualFile::setStateSaveInterval(std::chrono::milliseconds(1000));
        VirtualFile::setWriteSlice(defaultSlice);
    }


    Path dataPath() const { return Path(home.downloads() + "file.part", Path::TYPE_FILE); }
    std::string stateFile() const { return VirtualFileSerializer::InfoFile(tth(1)); }

    // Fills and hands over pieces until none is left to cut, each in steps
    // of a quarter slice as a connection fills it.
    void downloadWhatIsLeft() {
        for (uint64_t round = 0; round < 2 * CHUNKS; ++round) {
            VirtualFileChunk* chunk = manager->AcquireChunk(handle, CHUNK, CHUNK);
            if (!chunk)
                return;
            while (!chunk->Completed())
                ASSERT_TRUE(fill(*chunk, SLICE / 4));
            manager->WriteChunk(handle, chunk);
            // One piece at a time, as the faults are counted in calls.
            ASSERT_TRUE(jobsCameBack());
        }
    }

    void expectClaimsOnDisk() {
        if (!exists(stateFile()))
            return;
        const std::string data = readFile(dataPath().nativePath());
        for (const auto& range : listedChunks(stateFile())) {
            ASSERT_LE(range.first + range.second, data.size());
            EXPECT_TRUE(matchesPattern(data.substr(range.first, range.second), range.first))
                << "listed chunk at " << range.first;
        }
    }

    const uint64_t defaultSlice = VirtualFile::getWriteSlice();
    _VirtualFileHandle* handle = nullptr;
};

} // namespace

TEST_P(VirtualFileDiskFaultsTest, FailureOnceIsReportedAndTheFileStillCompletesByteEqual) {
    for (const Fault& fault : FAULTS) {
        SCOPED_TRACE(fault.name);
        VirtualFile::setStateSaveInterval(fault.spacedSaves ? std::chrono::milliseconds(3600 * 1000)
                                                            : std::chrono::milliseconds(0));
        handle = manager->Open(tth(1), CHUNKS * CHUNK, dataPath(), false);
        ASSERT_TRUE(handle);
        ASSERT_TRUE(until([this] { return !manager->Opening(handle); }));
        fail::arm(fault.call, fault.call == fail::RENAME ? tth(1).toBase32() : "file.part",
                  fault.nth, fault.error);

        ASSERT_NO_FATAL_FAILURE(downloadWhatIsLeft());
        ASSERT_TRUE(fail::fired());
        EXPECT_TRUE(manager->Error(handle));
        EXPECT_FALSE(manager->ErrorText(handle).empty());
        EXPECT_FALSE(manager->Finished(handle));
        expectClaimsOnDisk();

        // A file in error lets its data file go (so that a failed disk can
        // be unmounted).
        EXPECT_EQ(manager->DataFileDescriptor(handle), -1);

        // "Continue": the file opens again by its path, takes what its
        // state file lists (only synced bytes), and what is not listed is
        // cut and fetched anew.
        manager->Reopen(handle);
        ASSERT_TRUE(until([this] { return !manager->Opening(handle); }));
        ASSERT_NO_FATAL_FAILURE(downloadWhatIsLeft());
        ASSERT_TRUE(jobsCameBack());
        EXPECT_FALSE(manager->Error(handle)) << manager->ErrorText(handle);
        EXPECT_TRUE(manager->Finished(handle));
        const std::string data = readFile(dataPath().nativePath());
        EXPECT_EQ(data.size(), CHUNKS * CHUNK);
        EXPECT_TRUE(matchesPattern(data, 0));
        // Listed whole until its download lets go of it.
        EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, CHUNKS * CHUNK}}));
        // What the tree hashed cannot be told from what was listed: the
        // finished file is hashed whole.
        EXPECT_FALSE(manager->ArrivedRoot(handle).Valid());

        manager->Close(handle);
        handle = nullptr;
        ASSERT_TRUE(jobsCameBack());
        manager->DeleteInfo(tth(1));
        std::remove(dataPath().nativePath().c_str());
        ASSERT_TRUE(jobsCameBack());
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, VirtualFileDiskFaultsTest, ::testing::Values(false, true),
                         VirtualFileJobsTest::jobsName);
