/*
 * Tests VirtualFile, the chunked buffer a download fills and reads back. A chunk is acquired with
 * AcquireChunk, filled through AddData (by the fill helper), and then either given to WriteChunk,
 * which stores and merges it, or handed back with ReleaseChunk. The tests cover how a gap is
 * picked, what Read and BufferedSize see, writing to disk in slices, merging, completion,
 * memory-only files, complete read-only files, errors and Reopen, moving a finished file, and
 * clearMem. The fixture builds memory-only files with the two-argument constructor, or files on a
 * data file in the test home that keep a state file.
 */
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileManager.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "File.h"
#include "Path.h"
#include "support/ChunkTestSupport.h"
#include "support/DownloadTestHome.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileSerializer.h"

using namespace chunk_test;

namespace {

// Default file size in bytes; the gap and read cases below are worked against it.
const uint64_t SIZE = 1000;

class VirtualFileTest : public ::testing::Test {
protected:
    Path dataPath(const std::string& aName = "file.part") const {
        return Path(home.downloads() + aName, Path::TYPE_FILE);
    }

    // With only a TTH and a size, the file keeps everything in memory and creates neither a data
    // file nor a state file.
    std::unique_ptr<VirtualFile> memoryFile(uint64_t aSize = SIZE) {
        return std::make_unique<VirtualFile>(tth(1), aSize);
    }

    // The false flag opens an unfinished download that writes to dataPath(aName) and keeps a state
    // file.
    std::unique_ptr<VirtualFile> diskFile(uint64_t aSize = SIZE,
                                          const std::string& aName = "file.part") {
        return std::make_unique<VirtualFile>(tth(1), aSize, dataPath(aName), false, VirtualFileManager::instance()->Jobs());
    }

    std::string stateFile() const { return VirtualFileSerializer::InfoFile(tth(1)); }

    // Acquires a chunk that must land exactly on [offset, offset + size).
    static VirtualFileChunk* place(VirtualFile& aFile, uint64_t aOffset, uint64_t aSize) {
        VirtualFileChunk* chunk = aFile.AcquireChunk(aSize, aOffset);
        EXPECT_TRUE(chunk);
        if (chunk) {
            EXPECT_EQ(chunk->Offset(), aOffset);
            EXPECT_EQ(chunk->Size(), aSize);
        }
        return chunk;
    }

    // Places, fills and writes the chunk, so it ends up stored and able to be listed.
    static void write(VirtualFile& aFile, uint64_t aOffset, uint64_t aSize) {
        VirtualFileChunk* chunk = place(aFile, aOffset, aSize);
        ASSERT_TRUE(chunk);
        ASSERT_TRUE(fill(*chunk));
        aFile.WriteChunk(chunk);
    }

    DownloadTestHome home;
};

// One AcquireChunk case: the chunks already placed, the size and offset asked for, whether a chunk
// is expected, and where it should land.
struct GapCase {
    const char* name;
    Ranges existing;
    uint64_t size;
    uint64_t offset;
    bool found;
    uint64_t wantOffset;
    uint64_t wantSize;
};

} // namespace

TEST_F(VirtualFileTest, NewChunkStartsAtFirstUncoveredByte) {
    // Worked example, "contiguous chunks are skipped": offset 50 lies in [0, 100), and [100, 200)
    // follows without a gap, so the first free byte is 200. The gap runs to 500, which gives 300
    // bytes instead of the 1000 asked. When no free byte lies at or after the offset, the search
    // wraps to the first gap from 0. A request larger than the file is cut to the gap, here 1000
    // bytes.
    const GapCase cases[] = {
        {"empty file", {}, 100, 0, true, 0, 100},
        {"larger than the gap", {}, 5000, 0, true, 0, SIZE},
        {"offset inside a chunk", {{0, 100}}, 100, 50, true, 100, 100},
        {"gap exactly as long as asked", {{0, 100}, {200, 100}}, 500, 0, true, 100, 100},
        {"inside the last chunk", {{0, 100}, {200, 100}}, 50, 250, true, 300, 50},
        {"last chunk reaches the end: wraps", {{100, 900}}, 50, 500, true, 0, 50},
        {"offset at the end: wraps", {{0, 100}}, 50, SIZE, true, 100, 50},
        {"contiguous chunks are skipped",
         {{0, 100}, {100, 100}, {500, 100}},
         1000,
         50,
         true,
         200,
         300},
        {"before the first chunk", {{200, 100}}, 500, 0, true, 0, 200},
        {"inside a chunk followed by a gap", {{0, 100}, {300, 100}}, 50, 50, true, 100, 50},
        {"wraps past a covered tail", {{0, 100}, {900, 100}}, 50, 950, true, 100, 50},
        {"whole file in one chunk", {{0, SIZE}}, 10, 0, false, 0, 0},
        {"whole file in two chunks", {{0, 500}, {500, 500}}, 10, 700, false, 0, 0},
    };
    for (const GapCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = memoryFile();
        // The existing chunks are only placed, never filled, so a chunk that is merely acquired
        // already covers its range.
        for (const auto& range : c.existing)
            place(*file, range.first, range.second);
        VirtualFileChunk* chunk = file->AcquireChunk(c.size, c.offset);
        ASSERT_EQ(chunk != nullptr, c.found);
        if (!chunk)
            continue;
        EXPECT_EQ(chunk->Offset(), c.wantOffset);
        EXPECT_EQ(chunk->Size(), c.wantSize);
        EXPECT_TRUE(chunk->Acquired());
        // A new chunk holds no bytes yet.
        EXPECT_EQ(chunk->SelfOffset(), 0u);
    }
}

TEST_F(VirtualFileTest, ReadStopsAtChunkEndsAndReturnsZeroForMissingBytes) {
    struct ReadCase {
        uint64_t offset;
        uint64_t length;
        int64_t result;
    };
    const ReadCase cases[] = {
        {0, 50, 50},      {50, 100, 50}, {99, 10, 1},  {120, 10, 0},  {150, 10, 0}, {250, 10, 0},
        {300, 1000, 100}, {399, 1, 1},   {999, 10, 0}, {SIZE, 10, 0}, {0, 0, 0},
    };
    // Memory-only and disk files must give the same answers.
    for (bool onDisk : {false, true}) {
        SCOPED_TRACE(onDisk ? "on disk" : "memory-only");
        auto file = onDisk ? diskFile() : memoryFile();
        write(*file, 0, 100);
        VirtualFileChunk* filling = place(*file, 100, 100);
        ASSERT_TRUE(fill(*filling, 50));
        write(*file, 300, 100);
        for (const ReadCase& c : cases) {
            SCOPED_TRACE("offset " + std::to_string(c.offset) + " length " +
                         std::to_string(c.length));
            std::string buffer(c.length, '\0');
            ASSERT_EQ(file->Read(c.offset, &buffer[0], c.length), c.result);
            // Only the bytes Read reported are compared with the pattern at their offsets.
            buffer.resize(c.result);
            EXPECT_TRUE(matchesPattern(buffer, c.offset));
        }
    }
}

TEST_F(VirtualFileTest, BufferedSizeCountsContiguousChunksFromTheOffset) {
    auto file = memoryFile();
    write(*file, 0, 100);
    place(*file, 100, 100); // filling
    VirtualFileChunk* released = place(*file, 200, 100);
    write(*file, 500, 100);
    // Released after the write at 500, so the chunk at 200 is both unacquired and empty.
    file->ReleaseChunk(released);
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0, 300}, {50, 250}, {250, 50}, {300, 0},
        {400, 0}, {499, 0},  {500, 100}, {550, 50}, {599, 1}, {600, 0}, // the last chunk counts too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.first));
        EXPECT_EQ(file->BufferedSize(c.first), c.second);
    }

    auto sparse = memoryFile();
    place(*sparse, 500, 100);
    // Offset 100 lies in the gap before the only chunk, so nothing counts; from 520, 80 bytes
    // remain in [500, 600).
    EXPECT_EQ(sparse->BufferedSize(100), 0u);
    EXPECT_EQ(sparse->BufferedSize(520), 80u);
}

TEST_F(VirtualFileTest, ReleasedChunkComesBackFirstWithItsBytes) {
    auto file = memoryFile();
    VirtualFileChunk* chunk = place(*file, 0, 100);
    ASSERT_TRUE(fill(*chunk, 40));
    file->ReleaseChunk(chunk);
    EXPECT_FALSE(chunk->Acquired());
    // The released chunk waits in a list of its own, and AcquireChunk draws from it before looking
    // for gaps.
    EXPECT_EQ(file->ReleasedCount(), 1u);

    // The size and offset asked for are ignored when a released chunk waits; it comes back with
    // its 40 bytes held.
    VirtualFileChunk* again = file->AcquireChunk(10, 700);
    EXPECT_EQ(again, chunk);
    EXPECT_TRUE(again->Acquired());
    EXPECT_EQ(again->SelfOffset(), 40u);
    EXPECT_EQ(file->ReleasedCount(), 0u);

    // The bytes that were there stay in front of the ones added now.
    ASSERT_TRUE(fill(*again));
    file->WriteChunk(again);
    std::string buffer(100, '\0');
    ASSERT_EQ(file->Read(0, &buffer[0], 100), 100);
    EXPECT_TRUE(matchesPattern(buffer, 0));
}

// A chunk of a file on disk goes to the data file in slices while it fills,
// not in one large write at its end; only once it is taken in (and synced)
// may the state file list it, and only then does it read as present.
TEST_F(VirtualFileTest, ChunkOnDiskIsWrittenInSlicesAsItFillsAndListedOnlyOnceTakenIn) {
    const uint64_t slice = VirtualFile::getWriteSlice();
    // The extra 100 bytes leave a tail shorter than a slice, and the file is 1000 bytes longer
    // than the chunk so that this chunk does not complete it.
    const uint64_t size = 4 * slice + 100;
    // A zero interval lets WriteChunk save the state file at once; the interval is static and is
    // set back at the end.
    VirtualFile::setStateSaveInterval(std::chrono::milliseconds(0));
    auto file = diskFile(size + 1000);
    VirtualFileChunk* chunk = place(*file, 0, size);
    ASSERT_TRUE(chunk);

    struct Step {
        uint64_t add;
        uint64_t inDataFile;
    };
    // Whole slices wait until there are enough of them for one job
    // (SLICES_PER_JOB), then go together; the rest waits for the end.
    static_assert(VirtualFile::SLICES_PER_JOB == 4, "the steps below count four slices a job");
    // Trace: after slice - 1 and then slice bytes, nothing is on disk because one whole slice
    // waits. After 3.5 slices three whole slices still wait. At 4 slices the first job writes 4 *
    // slice bytes. The last 100 bytes complete the chunk but stay in memory until WriteChunk.
    const Step steps[] = {{slice - 1, 0}, {1, 0}, {2 * slice + slice / 2, 0},
                          {slice / 2, 4 * slice}, {100, 4 * slice}};
    for (const Step& step : steps) {
        SCOPED_TRACE("after " + std::to_string(chunk->SelfOffset() + step.add) + " bytes");
        ASSERT_TRUE(fill(*chunk, step.add));
        const std::string data = readFile(dataPath().nativePath());
        EXPECT_EQ(data.size(), step.inDataFile);
        EXPECT_TRUE(matchesPattern(data, 0));
        // No save may happen while the chunk is still filling, even with a zero interval.
        EXPECT_FALSE(exists(stateFile()));
        char byte = 0;
        if (!chunk->Completed()) {
            EXPECT_EQ(file->Read(0, &byte, 1), 0);
        }
    }
    // Taking the chunk in writes the tail, syncs and lists it.
    file->WriteChunk(chunk);
    ASSERT_FALSE(file->Error()) << file->ErrorText();
    const std::string data = readFile(dataPath().nativePath());
    EXPECT_EQ(data.size(), size);
    EXPECT_TRUE(matchesPattern(data, 0));
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, size}}));
    // Leaves a fixed non-zero interval behind for later tests, since the setting is static.
    VirtualFile::setStateSaveInterval(std::chrono::milliseconds(1000));
}

// Bytes written ahead stay valid when the chunk is given back and filled
// by another connection; after a failed write the chunk starts over.
TEST_F(VirtualFileTest, ReleasedChunkOnDiskKeepsWhatItWroteAhead) {
    // One job's worth of bytes, the amount written ahead in one go.
    const uint64_t ahead = VirtualFile::SLICES_PER_JOB * VirtualFile::getWriteSlice();
    const uint64_t size = 2 * ahead;
    auto file = diskFile(size);
    VirtualFileChunk* chunk = place(*file, 0, size);
    ASSERT_TRUE(fill(*chunk, ahead + 7));
    // ahead + 7 bytes filled: the full job is on disk and the 7 wait in memory.
    EXPECT_EQ(chunk->StoredOffset(), ahead);
    file->ReleaseChunk(chunk);
    VirtualFileChunk* again = file->AcquireChunk(size, 0);
    ASSERT_EQ(again, chunk);
    // Reacquiring the chunk keeps what it already stored, so that part is not written a second
    // time.
    EXPECT_EQ(again->StoredOffset(), ahead);
    ASSERT_TRUE(fill(*again));
    file->WriteChunk(again);
    ASSERT_TRUE(file->Completed());
    const std::string data = readFile(dataPath().nativePath());
    EXPECT_EQ(data.size(), size);
    EXPECT_TRUE(matchesPattern(data, 0));
}

TEST_F(VirtualFileTest, AddDataRefusesBytesPastTheChunkEnd) {
    auto file = memoryFile();
    VirtualFileChunk* chunk = place(*file, 0, 10);
    const std::vector<uint8_t> eleven(11, 7);
    // Eleven bytes would pass the end of the ten-byte chunk, so the call is refused and nothing is
    // taken.
    EXPECT_FALSE(chunk->AddData(eleven.data(), 11));
    EXPECT_EQ(chunk->SelfOffset(), 0u);
    EXPECT_TRUE(chunk->AddData(eleven.data(), 6));
    // 6 + 6 = 12 would pass 10, so the call is refused; 4 more then reach exactly 10.
    EXPECT_FALSE(chunk->AddData(eleven.data(), 5 + 1));
    EXPECT_TRUE(chunk->AddData(eleven.data(), 4));
    EXPECT_TRUE(chunk->Completed());
}

TEST_F(VirtualFileTest, FlushedNeighboursMerge) {
    auto file = diskFile();
    write(*file, 0, 100);
    write(*file, 200, 100);
    EXPECT_EQ(chunksOf(*file), (Ranges{{0, 100}, {200, 100}}));
    // The middle chunk touches both flushed neighbours, so all three merge into one flushed chunk.
    write(*file, 100, 100);
    EXPECT_EQ(chunksOf(*file), (Ranges{{0, 300}}));
    EXPECT_TRUE(file->Chunks().begin()->second->Flushed());

    // A full chunk that is not written yet is not merged with.
    VirtualFileChunk* full = place(*file, 400, 100);
    ASSERT_TRUE(fill(*full));
    // The chunk at 300 merges to the left, but not with the full chunk at 400, which has not been
    // written yet.
    write(*file, 300, 100);
    EXPECT_EQ(chunksOf(*file), (Ranges{{0, 400}, {400, 100}}));
    // Once written, that chunk merges as well, and 500 bytes count as written and flushed.
    file->WriteChunk(full);
    EXPECT_EQ(chunksOf(*file), (Ranges{{0, 500}}));
    EXPECT_EQ(file->WritedSize(), 500u);
    EXPECT_EQ(file->FlushedSize(), 500u);

    std::string buffer(500, '\0');
    ASSERT_EQ(file->Read(0, &buffer[0], 500), 500);
    EXPECT_TRUE(matchesPattern(buffer, 0));
}

TEST_F(VirtualFileTest, LastChunkCompletesTheFileAndListsItWhole) {
    auto file = diskFile(300);
    write(*file, 0, 100);
    // The first written chunk is saved at once, before any interval.
    EXPECT_TRUE(exists(stateFile()));
    write(*file, 200, 100);
    EXPECT_FALSE(file->Completed());
    // The chunk in the middle closes the last gap and so completes the file.
    write(*file, 100, 100);
    EXPECT_TRUE(file->Completed());
    EXPECT_FALSE(file->Error());
    // A completed file is listed as one range, both before and after the close.
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, 300}}));
    file.reset();
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, 300}}));
    const std::string data = readFile(dataPath().nativePath());
    ASSERT_EQ(data.size(), 300u);
    EXPECT_TRUE(matchesPattern(data, 0));
}

TEST_F(VirtualFileTest, MemoryOnlyFileNeverTouchesTheDisk) {
    auto file = memoryFile(300);
    write(*file, 0, 100);
    write(*file, 100, 200);
    EXPECT_TRUE(file->Completed());
    // The file is complete, yet nothing was flushed, since it has no disk.
    EXPECT_TRUE(file->noDisk());
    EXPECT_EQ(file->FlushedSize(), 0u);
    file.reset();
    // Neither an incomplete folder nor any file in the downloads folder appeared.
    EXPECT_FALSE(exists(home.incomplete()));
    EXPECT_TRUE(File::findFiles(Path(home.downloads(), Path::TYPE_DIR), "*").empty());
}

TEST_F(VirtualFileTest, CompleteFileIsOpenedReadOnlyAsOneFlushedChunk) {
    const std::string path = dataPath("shared.avi").nativePath();
    const std::vector<uint8_t> bytes = pattern(0, SIZE);
    writeFile(path, std::string(bytes.begin(), bytes.end()));
    // The data file is made read-only, so any attempt to open it for writing would fail.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    {
        // The true flag opens an existing complete file: it is read-only, one flushed chunk covers
        // it, and it keeps no state file.
        VirtualFile file(tth(1), SIZE, dataPath("shared.avi"), true, VirtualFileManager::instance()->Jobs());
        EXPECT_TRUE(file.Completed());
        EXPECT_FALSE(file.Error());
        EXPECT_EQ(chunksOf(file), (Ranges{{0, SIZE}}));
        EXPECT_TRUE(file.Chunks().begin()->second->Flushed());
        // Nothing is left to fetch, so no chunk is handed out.
        EXPECT_EQ(file.AcquireChunk(10, 0), nullptr);
        std::string buffer(SIZE, '\0');
        ASSERT_EQ(file.Read(0, &buffer[0], SIZE), static_cast<int64_t>(SIZE));
        EXPECT_TRUE(matchesPattern(buffer, 0));
        // Reopen on a sound complete file leaves it without error.
        file.Reopen();
        EXPECT_FALSE(file.Error());
    }
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // Neither the size nor the mtime changed, so nothing wrote to the data file.
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    EXPECT_FALSE(exists(stateFile()));
}

TEST_F(VirtualFileTest, MissingOrUnreadableCompleteFileIsAnErrorAndNothingIsCreated) {
    const Path missing(home.path() + "gone/away.avi", Path::TYPE_FILE);
    try {
        // A missing complete file throws with the errno of the failed open, and its folder is not
        // created.
        VirtualFile file(tth(1), SIZE, missing, true, VirtualFileManager::instance()->Jobs());
        FAIL() << "a missing complete file must not open";
    } catch (const FileException& e) {
        EXPECT_EQ(e.errCode(), ENOENT);
    }
    EXPECT_FALSE(exists(home.path() + "gone"));

    if (::geteuid() == 0)
        return; // root reads anything
    const std::string locked = dataPath("locked.avi").nativePath();
    writeFile(locked, std::string(SIZE, 'x'));
    // Mode 0 makes the file unreadable for anyone but root, which gives EACCES.
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    try {
        VirtualFile file(tth(1), SIZE, dataPath("locked.avi"), true, VirtualFileManager::instance()->Jobs());
        FAIL() << "an unreadable complete file must not open";
    } catch (const FileException& e) {
        EXPECT_EQ(e.errCode(), EACCES);
    }
}

TEST_F(VirtualFileTest, CompleteFileCutShortBehindOurBackReadsAsAnError) {
    const std::string path = dataPath("short.avi").nativePath();
    writeFile(path, std::string(100, 'x'));
    // It opens although it holds 100 bytes and SIZE is 1000; the shortfall shows only when a read
    // is made.
    VirtualFile file(tth(1), SIZE, dataPath("short.avi"), true, VirtualFileManager::instance()->Jobs());
    char buffer[10];
    EXPECT_EQ(file.Read(50, buffer, 10), 10);
    // Offset 500 lies past the real end, so Read returns -1 and puts the file in error, instead of
    // returning 0 as for a gap.
    EXPECT_EQ(file.Read(500, buffer, 10), -1);
    EXPECT_TRUE(file.Error());
}

// The data file was cut short behind the engine's back: what arrives
// meanwhile waits in memory, the listing stays as it was, and "continue"
// starts from what the data file really holds.
TEST_F(VirtualFileTest, FileInErrorHoldsWhatArrivesAndReopenTrustsOnlyTheDisk) {
    auto file = diskFile(200);
    write(*file, 0, 100);
    ASSERT_TRUE(exists(stateFile()));
    // Truncating the data file leaves the listed chunk with nothing on disk behind it.
    ASSERT_EQ(::truncate(dataPath().nativePath().c_str(), 0), 0);
    char buffer[10];
    // Reading the lost bytes fails and the file lets go of its disk.
    EXPECT_EQ(file->Read(0, buffer, 10), -1);
    ASSERT_TRUE(file->Error());
    EXPECT_TRUE(file->noDisk());

    // A chunk arriving during the error is held in memory; the lost chunk no longer counts, so 100
    // bytes are held and the listing stays {0, 100}.
    write(*file, 100, 100);
    EXPECT_FALSE(file->Completed());
    EXPECT_EQ(file->WritedSize(), 100u);
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, 100}}));

    // Reopen keeps the chunk held in memory and drops the listed one, which the empty data file
    // cannot back.
    file->Reopen();
    EXPECT_FALSE(file->Error());
    EXPECT_EQ(chunksOf(*file), (Ranges{{100, 100}}));
    EXPECT_EQ(file->WritedSize(), 100u);
    // Fetching [0, 100) again finishes the file, and the data file holds the whole pattern.
    write(*file, 0, 100);
    EXPECT_TRUE(file->Finished());
    EXPECT_TRUE(matchesPattern(readFile(dataPath().nativePath()), 0));
}

// A move that renames the data file to aName in its folder, or fails with
// aError when that is given.
VirtualFile::Move renameTo(const std::string& aName, const std::string& aError = std::string()) {
    // The move gets the current path and an out-parameter for the reason. It returns the new path,
    // or an empty string with aWhy set on failure. The rename stays in the folder of aFrom, cut
    // after its last '/'.
    return [aName, aError](const std::string& aFrom, std::string& aWhy) {
        if (!aError.empty()) {
            aWhy = aError;
            return std::string();
        }
        const std::string to = aFrom.substr(0, aFrom.rfind('/') + 1) + aName;
        return ::rename(aFrom.c_str(), to.c_str()) == 0 ? to : std::string();
    };
}

// Until the download has let go of it, the state file of a finished file
// lists it whole: a crash or a failed rename then fetches nothing again.
TEST_F(VirtualFileTest, FinishedFileIsListedWholeAndMovedWithItsStamp) {
    auto file = diskFile(200, "movie.avi.part");
    write(*file, 0, 100);
    write(*file, 100, 100);
    ASSERT_TRUE(file->Finished());
    // Finishing lists the file whole, before any move.
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, 200}}));

    // The move runs during this call, so its result is checked right after.
    file->moveFinished(renameTo("movie.avi"));
    ASSERT_TRUE(file->Moved());
    EXPECT_FALSE(file->Moving());
    EXPECT_EQ(file->getPath(), dataPath("movie.avi"));
    EXPECT_FALSE(exists(dataPath("movie.avi.part").nativePath()));
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, 200}}));
    File::Stamp now;
    ASSERT_TRUE(File::stampOf(dataPath("movie.avi").nativePath(), now));
    // The stamp is taken after the rename, so it matches the file under its final name.
    EXPECT_EQ(file->FinishedStamp(), now); // read after the rename
    std::string buffer(200, '\0');
    ASSERT_EQ(file->Read(0, &buffer[0], 200), 200);
    EXPECT_TRUE(matchesPattern(buffer, 0));

    // Only removeState deletes the whole listing.
    file->removeState();
    EXPECT_FALSE(exists(stateFile()));
}

TEST_F(VirtualFileTest, FailedMoveIsAnErrorAndReopenFinishesTheFileAgainFromItsListing) {
    auto file = diskFile(200, "movie.avi.part");
    write(*file, 0, 200);
    ASSERT_TRUE(file->Finished());

    // The reason returned by the move becomes the error text.
    file->moveFinished(renameTo("movie.avi", "no room"));
    EXPECT_FALSE(file->Moved());
    EXPECT_TRUE(file->Error());
    EXPECT_EQ(file->ErrorText(), "no room");
    EXPECT_TRUE(file->noDisk()); // let go of while in error
    EXPECT_TRUE(exists(dataPath("movie.avi.part").nativePath()));
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, 200}}));
    char buffer[10];
    // While in error the file has no data file open, so Read fails.
    EXPECT_EQ(file->Read(0, buffer, 10), -1);

    // Reopen rebuilds the finished state from the whole listing, with all 200 bytes counted and
    // readable again, so the move can be tried again.
    file->Reopen();
    EXPECT_FALSE(file->Error());
    EXPECT_FALSE(file->noDisk());
    EXPECT_TRUE(file->Finished());
    EXPECT_EQ(file->WritedSize(), 200u);
    EXPECT_EQ(file->Read(0, buffer, 10), 10);
    file->moveFinished(renameTo("movie.avi"));
    EXPECT_TRUE(file->Moved());
}

// A finished file opened again (a "continue" of its download in error)
// once it has its final name, where the user has moved it away and saved
// their own file under that name: the user's file is not the engine's to
// drop, replace or write, and stays exactly as it is.
TEST_F(VirtualFileTest, ReopenAfterTheRenameLeavesAnotherFileAtTheFinalNameAlone) {
    auto file = diskFile(200, "movie.avi.part");
    write(*file, 0, 200);
    ASSERT_TRUE(file->Finished());
    file->moveFinished(renameTo("movie.avi"));
    ASSERT_TRUE(file->Moved());
    const std::string final = dataPath("movie.avi").nativePath();
    const std::string away = dataPath("moved away.avi").nativePath();
    // The engine's file is moved away and the user's own bytes take its final name.
    ASSERT_EQ(0, ::rename(final.c_str(), away.c_str()));
    const std::string mine(200, 'u');
    writeFile(final, mine);

    // Held in error, and so at every "continue" after it.
    for (int round = 0; round < 2; ++round) {
        file->Reopen();
        EXPECT_TRUE(file->Error());
        EXPECT_EQ("The data file was deleted or replaced: " + final, file->ErrorText());
        EXPECT_EQ(mine, readFile(final)) << "the user's file was dropped or written";
    }
    EXPECT_TRUE(matchesPattern(readFile(away), 0));
    // No new ".part" is created beside the final name either.
    EXPECT_FALSE(exists(final + ".part"));
}

// Nobody asked the file system before the opening whether a file this
// large fits (the loop only looks at the download folder): the opening
// finds out, before any piece is fetched.
TEST_F(VirtualFileTest, SizePastTheLargestFileIsAnErrorOnceTheDataFileIsOpen) {
    // 2^63 bytes, more than the file system allows for one file.
    auto file = diskFile(uint64_t{1} << 63);
    // The opening is already over and the error already set when construction returns.
    EXPECT_FALSE(file->Opening());
    EXPECT_TRUE(file->Error());
    EXPECT_EQ(file->ErrorText(), "File too large for its file system");
}

TEST_F(VirtualFileTest, ClearMemKeepsOnlyChunksOverlappingAWindow) {
    const uint64_t MiB = 1024 * 1024;
    auto file = memoryFile(100 * MiB);
    write(*file, 0, 4 * MiB);
    write(*file, 60 * MiB, 4 * MiB);
    write(*file, 70 * MiB, 4 * MiB);
    VirtualFileChunk* filling = place(*file, 80 * MiB, MiB);
    VirtualFileChunk* full = place(*file, 90 * MiB, MiB);
    ASSERT_TRUE(fill(*full));
    const uint64_t written = file->WritedSize();

    // Windows are (offset, size) pairs. [0, 4 MiB) overlaps [1000, 50 MiB + 1000) and stays. The
    // two written chunks outside it go, which removes 8 MiB from the written size. Acquired and
    // full-but-unwritten chunks stay whatever the window.
    file->clearMem({{1000, 50 * MiB}});
    // [0, 4 MiB) ends inside the window; [60, 64) and [70, 74) lie outside;
    // the chunk still filling and the full one not yet written stay.
    EXPECT_EQ(chunksOf(*file), (Ranges{{0, 4 * MiB}, {80 * MiB, MiB}, {90 * MiB, MiB}}));
    EXPECT_EQ(file->WritedSize(), written - 8 * MiB);
    EXPECT_TRUE(filling->Acquired());

    // A chunk wider than the window around the reader stays too.
    file->clearMem({{MiB, 1000}});
    EXPECT_EQ(chunksOf(*file), (Ranges{{0, 4 * MiB}, {80 * MiB, MiB}, {90 * MiB, MiB}}));
    // [0, 4 MiB) ends before this window and goes, so no written bytes remain; the two chunks left
    // were never written.
    file->clearMem({{50 * MiB, MiB}});
    EXPECT_EQ(chunksOf(*file), (Ranges{{80 * MiB, MiB}, {90 * MiB, MiB}}));
    EXPECT_EQ(file->WritedSize(), 0u);
}
