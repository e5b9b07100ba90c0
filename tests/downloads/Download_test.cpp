/*
 * Tests a single Download record in a test home folder. Chunks are acquired, filled with a byte
 * pattern that depends on position, and then written or released. The checks cover the counters,
 * the ".part" data file and the chunk state file named by VirtualFileSerializer::InfoFile. Failing
 * syscalls inject a write error to exercise the error state and Reopen. Each test gets a fresh
 * home, and the constructor sets both chunk bounds before any Download is built.
 */
#include "downloads/Download.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "File.h"
#include "FileException.h"
#include "Util.h"
#include "downloads/DownloadChunk.h"
#include "support/FailingSyscalls.h"
#include "support/ChunkTestSupport.h"
#include "support/DownloadTestHome.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/VirtualFileSerializer.h"

using namespace chunk_test;

namespace {

// With both chunk bounds at 100 bytes, 1000 bytes splits into exactly ten chunks, which is the
// loop count in LastChunkCompletesAndDestructionKeepsTheDataFile.
const uint64_t SIZE = 1000;
// Serves both as the time the download was added and as the default "now" for AddData, so
// getSpeed(ADDED) is read at the same instant the data arrived.
const timeval ADDED{1700000000, 250};

class DownloadTest : public ::testing::Test {
protected:
    DownloadTest() {
        // Chunks of 100 bytes: the file is 10 of them.
        DownloadTestHome::setMinChunk(100);
        DownloadTestHome::setMaxChunk(100);
    }

    Path folder() const { return Path(home.downloads(), Path::TYPE_DIR); }
    std::string partFile(const std::string& aName = "movie.avi") const {
        return home.downloads() + aName + ".part";
    }

    // The folder argument gives the record a place on disk, so a ".part" file is created. Two
    // calls with the same aTTH give two records of one TTH, which ErrorOfTheFileShowsUntilReopen
    // relies on.
    std::unique_ptr<Download> onDisk(const std::string& aName = "movie.avi", int aTTH = 1) {
        return std::make_unique<Download>(tth(aTTH), aName, SIZE, ADDED, Download::PRIORITY_NORMAL,
                                          folder());
    }

    // The pattern starts at the chunk's absolute file position (Offset() plus what the chunk
    // already holds), so bytes added across several calls continue one sequence. That lets
    // matchesPattern(..., 0) later check the whole file. The result is AddData's own.
    static bool addPattern(DownloadChunk& aChunk, uint64_t aCount, const timeval& aNow = ADDED) {
        VirtualFileChunk& fileChunk = *aChunk.getChunk();
        const std::vector<uint8_t> bytes =
            pattern(fileChunk.Offset() + fileChunk.SelfOffset(), aCount);
        return aChunk.AddData(bytes.data(), bytes.size(), aNow);
    }

    DownloadTestHome home;
};

} // namespace

TEST_F(DownloadTest, PriorityNames) {
    const std::pair<const char*, Download::DownloadPriority> cases[] = {
        {"pause", Download::PRIORITY_PAUSE},
        {"low", Download::PRIORITY_LOW},
        {"normal", Download::PRIORITY_NORMAL},
        {"high", Download::PRIORITY_HIGH},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Download::StringToPriority(c.first), c.second);
        EXPECT_EQ(Download::PriorityToString(c.second), c.first);
    }
    // Unknown text, including a different case of a known name, falls back to normal rather than
    // failing.
    for (const char* other : {"", "High", "urgent", "3"})
        EXPECT_EQ(Download::StringToPriority(other), Download::PRIORITY_NORMAL) << other;
}

TEST_F(DownloadTest, ChunksRunFromAcquireToWriteOrRelease) {
    auto download = onDisk();
    EXPECT_TRUE(exists(partFile()));
    EXPECT_FALSE(download->noDisk());
    EXPECT_FALSE(download->isCompleted());
    EXPECT_FALSE(download->isError());

    DownloadChunk* chunk = download->AcquireChunk();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->getDownload(), download.get());
    EXPECT_EQ(chunk->getChunk()->Offset(), 0u);
    EXPECT_EQ(chunk->getChunk()->Size(), 100u);
    EXPECT_EQ(download->Velmo(), 1u);
    EXPECT_EQ(chunk->getConnection(), nullptr);

    ASSERT_TRUE(addPattern(*chunk, 60));
    // 60 + 41 = 101 would overrun the 100-byte chunk, so the add is refused and SelfOffset stays
    // at 60, as the next line checks.
    EXPECT_FALSE(addPattern(*chunk, 41));
    EXPECT_EQ(chunk->getChunk()->SelfOffset(), 60u);
    VirtualFileChunk* fileChunk = chunk->getChunk();
    download->ReleaseChunk(chunk);
    EXPECT_EQ(download->Velmo(), 0u);
    // A chunk released part-full adds nothing to downloadedSize; only written chunks count.
    EXPECT_EQ(download->downloadedSize(), 0u);

    // The bytes received so far stay with the chunk, which comes back first.
    DownloadChunk* again = download->AcquireChunk();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->getChunk(), fileChunk);
    EXPECT_EQ(fileChunk->SelfOffset(), 60u);
    ASSERT_TRUE(addPattern(*again, 40));
    EXPECT_TRUE(again->Completed());
    download->WriteChunk(again);
    EXPECT_EQ(download->Velmo(), 0u);
    EXPECT_EQ(download->downloadedSize(), 100u);
    EXPECT_EQ(download->flushedSize(), 100u);
    EXPECT_GT(download->getSpeed(ADDED), 0u);

    // Giving back a full chunk writes it.
    DownloadChunk* full = download->AcquireChunk();
    ASSERT_TRUE(full);
    ASSERT_TRUE(addPattern(*full, 100));
    download->ReleaseChunk(full);
    // The first chunk (100) plus this released full one (100) gives 200.
    EXPECT_EQ(download->downloadedSize(), 200u);
    EXPECT_TRUE(download->Chunks().empty());
}

TEST_F(DownloadTest, LastChunkCompletesAndDestructionKeepsTheDataFile) {
    auto download = onDisk();
    for (int i = 0; i < 10; ++i) {
        DownloadChunk* chunk = download->AcquireChunk();
        ASSERT_TRUE(chunk);
        ASSERT_TRUE(addPattern(*chunk, 100));
        download->WriteChunk(chunk);
        if (i == 0) {
            EXPECT_TRUE(exists(VirtualFileSerializer::InfoFile(tth(1))));
        }
    }
    EXPECT_TRUE(download->isCompleted());
    // Once every chunk is written there is nothing left to hand out, so AcquireChunk returns null.
    EXPECT_EQ(download->AcquireChunk(), nullptr);
    download.reset();
    // Destroying a completed record removes the state file but leaves the ".part" data, which
    // still holds the full pattern.
    EXPECT_FALSE(exists(VirtualFileSerializer::InfoFile(tth(1))));
    EXPECT_TRUE(matchesPattern(readFile(partFile()), 0));
    EXPECT_FALSE(VirtualFileManager::instance()->isOpen(tth(1)));
}

TEST_F(DownloadTest, DestructionDeletesTheChunkStateFile) {
    auto download = onDisk();
    DownloadChunk* chunk = download->AcquireChunk();
    ASSERT_TRUE(addPattern(*chunk, 100));
    download->WriteChunk(chunk);
    ASSERT_TRUE(exists(VirtualFileSerializer::InfoFile(tth(1))));
    download.reset();
    EXPECT_FALSE(exists(VirtualFileSerializer::InfoFile(tth(1))));
    EXPECT_TRUE(exists(partFile()));
}

TEST_F(DownloadTest, MemoryOnlyDownloadHasNoFolderAndNoFiles) {
    // With no folder argument the record lives only in memory. Written chunks count in
    // downloadedSize but are never flushed, so flushedSize stays 0 and no files appear.
    Download download(tth(1), "clip.avi", SIZE, ADDED, Download::PRIORITY_HIGH);
    EXPECT_TRUE(download.noDisk());
    EXPECT_TRUE(download.getPath().empty());
    DownloadChunk* chunk = download.AcquireChunk();
    ASSERT_TRUE(chunk);
    ASSERT_TRUE(addPattern(*chunk, 100));
    download.WriteChunk(chunk);
    EXPECT_EQ(download.downloadedSize(), 100u);
    EXPECT_EQ(download.flushedSize(), 0u);
    EXPECT_FALSE(exists(partFile("clip.avi")));
    EXPECT_FALSE(exists(home.incomplete()));
}

TEST_F(DownloadTest, NameThatWouldLeaveItsFolderIsRefused) {
    // Empty and dot names, and any name with a slash or backslash, throw before a file is made.
    // The next checks confirm that "../up" left nothing above the folder and that the TTH is not
    // left open.
    for (const std::string name : {"", ".", "..", "a/b", "../up", "back\\slash"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(onDisk(name), FileException);
    }
    EXPECT_FALSE(exists(home.path() + "up.part"));
    EXPECT_TRUE(File::findFiles(folder(), "*").empty());
    EXPECT_FALSE(VirtualFileManager::instance()->isOpen(tth(1)));
}

TEST_F(DownloadTest, FileAlreadyOpenCompleteMakesTheDownloadComplete) {
    const std::vector<uint8_t> bytes = pattern(0, SIZE);
    writeFile(home.downloads() + "shared.avi", std::string(bytes.begin(), bytes.end()));
    VirtualFileManager* manager = VirtualFileManager::instance();
    // Opening the same TTH as a complete file first means the Download built inside the block
    // finds it complete and never creates its own ".part".
    _VirtualFileHandle* shared =
        manager->Open(tth(1), SIZE, Path(home.downloads() + "shared.avi", Path::TYPE_FILE), true);
    ASSERT_TRUE(shared);
    {
        auto download = onDisk();
        EXPECT_TRUE(download->isCompleted());
        EXPECT_FALSE(exists(partFile()));
    }
    manager->Close(shared);
}

TEST_F(DownloadTest, ErrorOfTheFileShowsUntilReopen) {
    auto download = onDisk();
    DownloadChunk* chunk = download->AcquireChunk();
    ASSERT_TRUE(addPattern(*chunk, 100));
    download->WriteChunk(chunk);

    // A failed write leaves the file in error, as seen by a second download
    // record of the same TTH.
    failing_syscalls::arm(failing_syscalls::PWRITE, "movie.avi.part", 1, EIO);
    chunk = download->AcquireChunk();
    ASSERT_TRUE(addPattern(*chunk, 100));
    download->WriteChunk(chunk);
    failing_syscalls::disarm();
    EXPECT_TRUE(download->isError());
    EXPECT_EQ(download->getErrorText(), Util::translateError(EIO));
    // A second record of the same TTH sees the file's error as soon as it is built.
    auto second = onDisk();
    EXPECT_TRUE(second->isError());

    // Chunks that come while it is in error wait in memory, not counted,
    // and keep the first error's text.
    chunk = download->AcquireChunk();
    ASSERT_TRUE(addPattern(*chunk, 100));
    download->WriteChunk(chunk);
    EXPECT_EQ(download->getErrorText(), Util::translateError(EIO));
    // Only the first, written chunk counts here. The failed chunk and the one waiting in memory
    // are not included.
    EXPECT_EQ(download->downloadedSize(), 100u);

    // Reopened, it takes what the state file lists (the first chunk, saved
    // after its sync) and writes what waited.
    download->Reopen();
    EXPECT_FALSE(download->isError());
    EXPECT_TRUE(download->getErrorText().empty());
    // The first chunk from the state file (100) plus the chunk that waited (100) gives 200.
    EXPECT_EQ(download->downloadedSize(), 200u);
    EXPECT_TRUE(second->isError()); // its own flag until it is cleared
    second.reset();
}
