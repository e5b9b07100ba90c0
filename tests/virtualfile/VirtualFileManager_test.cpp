/*
 * Tests how the manager serves handles of one file: where AcquireChunk cuts the next chunk and how
 * large, judged by the registered readers' positions and what lies ahead of them; that a TTH maps
 * to a single shared file; when the state file is rewritten; failing opens; Dup and Close; the
 * order of write notifications; and memory-only files dropping and fetching again data outside the
 * window. The fixture's helpers cover ranges with chunks or write a whole file by changing the
 * minimum chunk and buffer settings for the call and then setting them back, and it closes every
 * kept handle at teardown.
 */
#include "virtualfile/VirtualFileManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "FileException.h"
#include "Settings.h"
#include "support/ChunkTestSupport.h"
#include "support/DownloadTestHome.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileHandleListener.h"
#include "virtualfile/VirtualFileSerializer.h"

using namespace chunk_test;

namespace {

const uint64_t KiB = 1024;
const uint64_t MiB = 1024 * KiB;
// The size most tests ask for, and the size cut after a reader whose window is already full on
// disk.
const uint64_t LARGEST = 4 * MiB;

class VirtualFileManagerTest : public ::testing::Test {
protected:
    // Only kept handles are closed here; close() takes a handle out of the list first, so no
    // handle is closed twice.
    ~VirtualFileManagerTest() override {
        for (_VirtualFileHandle* handle : handles)
            manager->Close(handle);
    }

    Path dataPath(const std::string& aName = "file.part") const {
        return Path(home.downloads() + aName, Path::TYPE_FILE);
    }

    // Handles opened here are closed when the test ends.
    _VirtualFileHandle* keep(_VirtualFileHandle* aHandle) {
        EXPECT_TRUE(aHandle);
        handles.push_back(aHandle);
        return aHandle;
    }

    void close(_VirtualFileHandle* aHandle) {
        // Erasing first keeps the destructor from closing this handle a second time.
        handles.erase(std::remove(handles.begin(), handles.end(), aHandle), handles.end());
        manager->Close(aHandle);
    }

    // Covers [aOffset, aOffset + aBytes) with acquired chunks (covered all
    // the same) cut through a reader of its own: with nothing after that
    // reader, each chunk is the minimum size, set here to what is left, up to
    // 1 MiB. Other readers must not be registered yet.
    void cover(_VirtualFileHandle* aHandle, uint64_t aOffset, uint64_t aBytes) {
        // A reader of its own can be moved freely; closing it at the end leaves only the readers
        // the test registers later.
        _VirtualFileHandle* cutter = manager->Dup(aHandle);
        manager->RegisterReader(cutter);
        // For 12.5 MiB this cuts twelve 1 MiB chunks and then one of 512 KiB.
        for (uint64_t done = 0; done < aBytes;) {
            const uint64_t step = std::min(MiB, aBytes - done);
            // A step below the manager's floor for this file size would get a chunk larger than
            // the step, so the size check below would fail.
            ASSERT_GE(step, manager->Size(aHandle) / VirtualFileManager::FLOOR_DIVISOR);
            // With nothing after the cutter, the chunk is the minimum size, so setting it to the
            // step makes the chunk exactly that long.
            DownloadTestHome::setMinChunk(static_cast<int32_t>(step));
            manager->SetPos(cutter, aOffset + done);
            VirtualFileChunk* chunk = manager->AcquireChunk(cutter, step);
            ASSERT_TRUE(chunk);
            ASSERT_EQ(chunk->Offset(), aOffset + done);
            ASSERT_EQ(chunk->Size(), step);
            done += step;
        }
        manager->Close(cutter);
        DownloadTestHome::setMinChunk(DownloadTestHome::DEFAULT_MIN_CHUNK);
    }

    // Writes the whole file in chunks of aChunk bytes, cut from the start
    // (or the one reader's position, which must be 0) with a window that
    // never fills.
    void writeAll(_VirtualFileHandle* aHandle, uint64_t aChunk) {
        // Saved so the test's own buffer setting holds again once the file is written.
        const int32_t buffer = Settings::instance()->get(Settings::DOWNLOAD_BUFFER_SIZE);
        // A window this large never fills, so every AcquireChunk below returns a chunk.
        DownloadTestHome::setBufferSize(INT32_MAX);
        DownloadTestHome::setMinChunk(static_cast<int32_t>(aChunk));
        const uint64_t size = manager->Size(aHandle);
        // Chunks must come one after another from 0: for a 1000-byte file and 500-byte chunks, at
        // 0 and at 500.
        for (uint64_t offset = 0; offset < size; offset += aChunk) {
            VirtualFileChunk* chunk = manager->AcquireChunk(aHandle, aChunk);
            ASSERT_TRUE(chunk);
            ASSERT_EQ(chunk->Offset(), offset);
            ASSERT_TRUE(fill(*chunk));
            manager->WriteChunk(aHandle, chunk);
        }
        DownloadTestHome::setBufferSize(buffer);
        DownloadTestHome::setMinChunk(DownloadTestHome::DEFAULT_MIN_CHUNK);
    }

    DownloadTestHome home;
    VirtualFileManager* manager = VirtualFileManager::instance();
    std::vector<_VirtualFileHandle*> handles;
};

// Writes its id into a log shared with other listeners, so the test can see which handles were
// told and in what order.
class RecordingListener : public VirtualFileHandleListener {
public:
    RecordingListener(int aId, std::vector<int>& aLog, std::function<void()> aCheck)
        : id(aId), log(aLog), check(std::move(aCheck)) {}
    // The check runs inside the notification, so it sees the manager as it stands before the chunk
    // is counted.
    void on(X<0>, const VirtualFileChunk&) override {
        log.push_back(id);
        check();
    }

private:
    int id;
    std::vector<int>& log;
    std::function<void()> check;
};

} // namespace

TEST_F(VirtualFileManagerTest, ChunkSizeFollowsWhatTheReaderHasBuffered) {
    struct SizingCase {
        const char* name;
        uint64_t fileSize;
        bool memoryOnly;
        int32_t bufferSize;
        std::vector<uint64_t> readers;         // positions
        std::pair<uint64_t, uint64_t> covered; // offset, bytes
        // Cut at 650 MiB by a reader of its own, then handed back with ReleaseChunk.
        bool releasedOne;                      // a chunk given back far away
        bool found;
        uint64_t wantOffset;
        uint64_t wantSize;
    };
    const int32_t defaultBuffer = DownloadTestHome::DEFAULT_BUFFER_SIZE;
    // Reading the numbers: 25 MiB ahead gives LARGEST / 2, the share of the window already filled
    // times LARGEST, so the full window is 50 MiB and 52 MiB ahead is past it.
    const SizingCase cases[] = {
        {"no reader: the floor from 0",
         700 * MiB,
         true,
         defaultBuffer,
         {},
         {0, 0},
         false,
         true,
         0,
         49152},
        {"reader at 100 MiB with 25 MiB ahead",
         700 * MiB,
         true,
         defaultBuffer,
         {100 * MiB},
         {100 * MiB, 25 * MiB},
         false,
         true,
         125 * MiB,
         2097152},
        {"window full on disk: the largest after it",
         700 * MiB,
         false,
         defaultBuffer,
         {100 * MiB},
         {100 * MiB, 52 * MiB},
         false,
         true,
         152 * MiB,
         LARGEST},
        {"window full, memory-only: nothing",
         700 * MiB,
         true,
         defaultBuffer,
         {100 * MiB},
         {100 * MiB, 52 * MiB},
         true,
         false,
         0,
         0},
        {"huge file: the floor is above the largest",
         200 * 1024 * MiB,
         true,
         defaultBuffer,
         {},
         {0, 0},
         false,
         true,
         0,
         8738133},
        {"small file: the floor is the minimum",
         10 * MiB,
         true,
         defaultBuffer,
         {5 * MiB},
         {0, 0},
         false,
         true,
         5 * MiB,
         49152},
    };
    int n = 0;
    for (const SizingCase& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadTestHome::setBufferSize(c.bufferSize);
        // A new TTH each case, so no case reuses another's file.
        const TTHValue value = tth(++n);
        std::vector<_VirtualFileHandle*> opened;
        _VirtualFileHandle* handle =
            c.memoryOnly
                ? manager->OpenFake(value, c.fileSize)
                : manager->Open(value, c.fileSize, dataPath("f" + std::to_string(n)), false);
        ASSERT_TRUE(handle);
        opened.push_back(handle);
        if (c.covered.second)
            cover(handle, c.covered.first, c.covered.second);
        if (c.releasedOne) {
            _VirtualFileHandle* cutter = manager->Dup(handle);
            manager->RegisterReader(cutter);
            manager->SetPos(cutter, 650 * MiB);
            VirtualFileChunk* far = manager->AcquireChunk(cutter, LARGEST);
            ASSERT_TRUE(far);
            manager->ReleaseChunk(handle, far);
            manager->Close(cutter);
        }
        for (uint64_t position : c.readers) {
            _VirtualFileHandle* reader = manager->Dup(handle);
            opened.push_back(reader);
            manager->RegisterReader(reader);
            manager->SetPos(reader, position);
        }
        VirtualFileChunk* chunk = manager->AcquireChunk(handle, LARGEST);
        EXPECT_EQ(chunk != nullptr, c.found);
        if (chunk) {
            EXPECT_EQ(chunk->Offset(), c.wantOffset);
            EXPECT_EQ(chunk->Size(), c.wantSize);
        }
        for (_VirtualFileHandle* h : opened)
            manager->Close(h);
        // Once all of a case's handles are closed, its file must be gone from the manager.
        EXPECT_FALSE(manager->isOpen(value));
    }
}

// Two readers split the window; chunks alternate between them rather than all going to the one
// further behind.
TEST_F(VirtualFileManagerTest, ReadersAreServedInTurnWithHalfTheWindowEach) {
    _VirtualFileHandle* handle = keep(manager->OpenFake(tth(1), 700 * MiB));
    cover(handle, 0, 12 * MiB + 512 * KiB);
    _VirtualFileHandle* first = keep(manager->Dup(handle));
    _VirtualFileHandle* second = keep(manager->Dup(handle));
    manager->RegisterReader(first);
    manager->RegisterReader(second);
    manager->SetPos(second, 300 * MiB);

    // 12.5 MiB ahead of the first reader is half its 25 MiB window.
    VirtualFileChunk* a = manager->AcquireChunk(handle, LARGEST);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Offset(), 12 * MiB + 512 * KiB);
    EXPECT_EQ(a->Size(), LARGEST / 2);

    // The second reader has nothing ahead of it, so it gets the smallest chunk at its own
    // position.
    VirtualFileChunk* b = manager->AcquireChunk(handle, LARGEST);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Offset(), 300 * MiB);
    EXPECT_EQ(b->Size(), 49152u);

    // Back to the first, which now has 14.5 MiB ahead: 0.58 of the largest.
    VirtualFileChunk* c = manager->AcquireChunk(handle, LARGEST);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Offset(), 14 * MiB + 512 * KiB);
    // 4194304 × 0.58 = 2432696.32, kept as 2432696.
    EXPECT_EQ(c->Size(), 2432696u);
}

TEST_F(VirtualFileManagerTest, OneFilePerTTHWhoeverOpensIt) {
    _VirtualFileHandle* first = keep(manager->Open(tth(1), 1000, dataPath("first.part"), false));
    // The second open names another path, size and complete flag; the first open's values stand
    // for both.
    _VirtualFileHandle* second = keep(manager->Open(tth(1), 5, dataPath("second.part"), true));
    EXPECT_EQ(manager->getPath(second), dataPath("first.part"));
    EXPECT_EQ(manager->Size(second), 1000u);
    EXPECT_FALSE(exists(dataPath("second.part").nativePath()));

    // Writing through one handle is seen through the other, since both share one file.
    writeAll(first, 500);
    EXPECT_EQ(manager->WritedData(second), 1000u);
    close(first);
    // The file stays open until its last handle closes.
    EXPECT_TRUE(manager->isOpen(tth(1)));
    close(second);
    EXPECT_FALSE(manager->isOpen(tth(1)));
}

TEST_F(VirtualFileManagerTest, LastCloseBringsTheStateFileUpToDate) {
    // With an hour between saves, only the first chunk's save lands while the test runs.
    VirtualFile::setStateSaveInterval(std::chrono::hours(1));
    _VirtualFileHandle* handle = keep(manager->Open(tth(1), 4000, dataPath(), false));
    // Each AcquireChunk then cuts 1000 bytes in order, so three writes cover [0, 3000) of 4000 and
    // the file is not complete.
    DownloadTestHome::setMinChunk(1000);
    for (int i = 0; i < 3; ++i) {
        VirtualFileChunk* chunk = manager->AcquireChunk(handle, 1000);
        ASSERT_TRUE(chunk);
        ASSERT_TRUE(fill(*chunk));
        manager->WriteChunk(handle, chunk);
    }
    const std::string state = VirtualFileSerializer::InfoFile(tth(1));
    EXPECT_EQ(listedChunks(state), (Ranges{{0, 1000}}));
    // The last close writes the state file with everything written so far.
    close(handle);
    EXPECT_EQ(listedChunks(state), (Ranges{{0, 3000}}));
}

TEST_F(VirtualFileManagerTest, MissingCompleteFileFailsWithoutAnEntry) {
    // A file already open must come through another file's failed open unchanged.
    _VirtualFileHandle* other = keep(manager->OpenFake(tth(2), 100));
    try {
        // The complete flag makes a missing path an error instead of a new file.
        manager->Open(tth(1), 100, dataPath("missing.avi"), true);
        FAIL() << "opened a complete file that does not exist";
    } catch (const FileException& e) {
        EXPECT_EQ(e.errCode(), ENOENT);
    }
    EXPECT_FALSE(manager->isOpen(tth(1)));
    EXPECT_FALSE(exists(dataPath("missing.avi").nativePath()));
    EXPECT_TRUE(manager->isOpen(tth(2)));
    EXPECT_EQ(manager->Size(other), 100u);
}

TEST_F(VirtualFileManagerTest, DupAndCloseLeaveTheFirstReaderAlone) {
    _VirtualFileHandle* handle = keep(manager->OpenFake(tth(1), 700 * MiB));
    _VirtualFileHandle* reader = keep(manager->Dup(handle));
    manager->RegisterReader(reader);
    manager->SetPos(reader, 200 * MiB);
    // A Dup starts at position 0 whatever the handle it copies.
    _VirtualFileHandle* copy = manager->Dup(reader);
    EXPECT_EQ(copy->getPos(), 0u);
    manager->Close(copy);

    EXPECT_EQ(reader->getPos(), 200 * MiB);
    // The reader is still registered at 200 MiB, so the chunk is cut there.
    VirtualFileChunk* chunk = manager->AcquireChunk(handle, LARGEST);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->Offset(), 200 * MiB);
}

TEST_F(VirtualFileManagerTest, WriteTellsEveryReaderOnceInOrderBeforeTheWrite) {
    _VirtualFileHandle* handle = keep(manager->OpenFake(tth(1), 1000));
    VirtualFileChunk* chunk = manager->AcquireChunk(handle, 1000);
    ASSERT_TRUE(chunk);
    ASSERT_TRUE(fill(*chunk));
    _VirtualFileHandle* first = keep(manager->Dup(handle));
    _VirtualFileHandle* second = keep(manager->Dup(handle));
    _VirtualFileHandle* notReader = keep(manager->Dup(handle));
    // Registered in the opposite order to their creation; the log shows the order of registration
    // is followed.
    manager->RegisterReader(second);
    manager->RegisterReader(first);
    std::vector<int> log;
    auto notYetWritten = [&] { EXPECT_EQ(manager->WritedData(handle), 0u); };
    RecordingListener one(1, log, notYetWritten);
    RecordingListener two(2, log, notYetWritten);
    RecordingListener three(3, log, notYetWritten);
    first->addListener(&one);
    second->addListener(&two);
    // notReader has a listener but was never registered, so it is not told.
    notReader->addListener(&three);

    manager->WriteChunk(handle, chunk);
    EXPECT_EQ(log, (std::vector<int>{2, 1}));
    EXPECT_EQ(manager->WritedData(handle), chunk->Size());
}

TEST_F(VirtualFileManagerTest, MemoryOnlyReadWithoutReadersStaysBounded) {
    DownloadTestHome::setBufferSize(static_cast<int32_t>(MiB));
    _VirtualFileHandle* handle = keep(manager->OpenFake(tth(1), 4 * MiB));
    // writeAll raises the buffer setting while it writes and then sets it back to 1 MiB, so the
    // bound applies to the Read below.
    writeAll(handle, 512 * KiB);
    std::vector<char> buffer(MiB);
    const int64_t got = manager->Read(handle, buffer.data(), buffer.size());
    ASSERT_EQ(got, static_cast<int64_t>(512 * KiB));
    EXPECT_TRUE(matchesPattern(std::string(buffer.data(), got), 0));
    // With nobody registered, the reading handle's own window is what is
    // kept: [512 KiB, 1.5 MiB).
    EXPECT_EQ(manager->WritedData(handle), MiB);
    EXPECT_FALSE(manager->Completed(handle));
}

TEST_F(VirtualFileManagerTest, DroppedChunkIsFetchedAgainWhenTheReaderComesBack) {
    DownloadTestHome::setBufferSize(static_cast<int32_t>(MiB));
    // Smaller than the 512 KiB chunks, so it does not shrink what writeAll cuts.
    DownloadTestHome::setMinChunk(static_cast<int32_t>(256 * KiB));
    _VirtualFileHandle* handle = keep(manager->OpenFake(tth(1), 3 * MiB));
    _VirtualFileHandle* reader = keep(manager->Dup(handle));
    manager->RegisterReader(reader);
    // The reader sits at 0 while all 3 MiB are written, and the window here never fills, so the
    // file is complete.
    writeAll(handle, 512 * KiB);
    EXPECT_TRUE(manager->Completed(handle));

    std::vector<char> buffer(512 * KiB);
    // Moving the reader to 2 MiB and reading drops data outside its 1 MiB window, so the file is
    // no longer complete.
    manager->SetPos(reader, 2 * MiB);
    ASSERT_GT(manager->Read(reader, buffer.data(), buffer.size()), 0);
    EXPECT_FALSE(manager->Completed(handle));

    manager->SetPos(reader, 0);
    // The bytes at 0 were dropped, so a read there returns nothing until they are fetched again.
    EXPECT_EQ(manager->Read(reader, buffer.data(), buffer.size()), 0);
    // The dropped range at the reader's position is cut first, so the next chunk starts at 0.
    VirtualFileChunk* chunk = manager->AcquireChunk(handle, 512 * KiB);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->Offset(), 0u);
    ASSERT_TRUE(fill(*chunk));
    manager->WriteChunk(handle, chunk);
    const int64_t got = manager->Read(reader, buffer.data(), buffer.size());
    ASSERT_GT(got, 0);
    EXPECT_TRUE(matchesPattern(std::string(buffer.data(), got), 0));
}
