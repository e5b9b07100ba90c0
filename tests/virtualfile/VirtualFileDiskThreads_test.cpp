// Pieces' bytes are written on the write thread; the sync before a
// spaced-out chunk state save, and the state file's rewrite, run on the
// sync thread. The state file must still list only data synced before it was
// written, a chunk must stay readable from memory until its writes came back
// and count only afterwards, the loop must go on while the disk is slow, and
// a file that is closed, finished or deleted while its sync is out must come
// to no harm.
//
// The loop runs on the test thread (pumpUntil); hooks hold each sync, and
// when a test asks each write, on their threads until the test opens the gate.

#include "virtualfile/VirtualFileManager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netcore/Poller.h"
#include "support/ChunkTestSupport.h"
#include "support/DownloadTestHome.h"
#include "support/FunctionTask.h"
#include "support/LoopRunner.h"
#include "support/ThreadGate.h"
#include "support/HeldDiskExecutor.h"
#include "virtualfile/DiskJobThread.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileSerializer.h"

using namespace chunk_test;

namespace {

const uint64_t CHUNK = 256 * 1024;
const auto WAIT_LIMIT = std::chrono::seconds(10);

using SyncGate = ThreadGate;

class VirtualFileDiskThreadsTest : public ::testing::Test {
protected:
    VirtualFileDiskThreadsTest() {
        VirtualFile::setStateSaveInterval(std::chrono::milliseconds(0));
        auto writes = std::make_unique<HeldDiskExecutor>(std::make_unique<DiskJobThread>(poller));
        auto syncs = std::make_unique<HeldDiskExecutor>(std::make_unique<DiskJobThread>(poller));
        writeJobs = writes.get();
        syncJobs = syncs.get();
        manager->Jobs().useExecutors(std::move(writes), std::move(syncs));
        manager->SetStoredListener([this](const TTHValue& aTTH) { told.push_back(aTTH); });
    }

    ~VirtualFileDiskThreadsTest() override {
        // A sync or write still held must end before the threads go.
        gate->release();
        writeGate->release();
        pumpUntil(poller, [this] { return manager->DiskJobsInFlight() == 0; }, WAIT_LIMIT);
        if (handle)
            manager->Close(handle);
        manager->StopSyncs();
        manager->SetStoredListener(nullptr);
    }

    // From now on each write waits on the write thread for writeGate.
    void holdWrites() { writeJobs->holdAt(writeGate); }

    // Fills the next chunk from the start and hands it to the file.
    void handOverChunk() {
        VirtualFileChunk* chunk = manager->AcquireChunk(handle, CHUNK, CHUNK);
        ASSERT_TRUE(chunk);
        ASSERT_TRUE(fill(*chunk));
        manager->WriteChunk(handle, chunk);
        ASSERT_FALSE(manager->Error(handle)) << manager->ErrorText(handle);
    }

    Path dataPath() const { return Path(home.downloads() + "file.part", Path::TYPE_FILE); }
    std::string stateFile() const { return VirtualFileSerializer::InfoFile(tth(1)); }

    // Opens the file, waits until its data file is open, then holds each
    // sync at gate.
    void open(uint64_t aChunks) {
        syncJobs->holdAt(nullptr);
        handle = manager->Open(tth(1), aChunks * CHUNK, dataPath(), false);
        ASSERT_TRUE(handle);
        ASSERT_TRUE(pumpUntil(poller, [this] { return !manager->Opening(handle); }, WAIT_LIMIT));
        DownloadTestHome::setMinChunk(static_cast<int32_t>(CHUNK));
        syncJobs->holdAt(gate);
        told.clear();
    }

    // Fills and writes the next chunk from the start, and waits until its
    // write came back from the write thread and the file took it in.
    void writeChunk() {
        const uint64_t before = manager->WritedData(handle);
        ASSERT_NO_FATAL_FAILURE(handOverChunk());
        ASSERT_TRUE(pumpUntil(
            poller, [&] { return manager->WritedData(handle) == before + CHUNK; }, WAIT_LIMIT));
        ASSERT_FALSE(manager->Error(handle)) << manager->ErrorText(handle);
    }

    bool syncsComeBack() {
        return pumpUntil(poller, [this] { return manager->DiskJobsInFlight() == 0; }, WAIT_LIMIT);
    }

    void closeFile() {
        manager->Close(handle);
        handle = nullptr;
    }

    DownloadTestHome home;
    Poller poller;
    VirtualFileManager* manager = VirtualFileManager::instance();
    HeldDiskExecutor* writeJobs = nullptr;
    HeldDiskExecutor* syncJobs = nullptr;
    std::shared_ptr<SyncGate> gate = std::make_shared<SyncGate>();
    std::shared_ptr<ThreadGate> writeGate = std::make_shared<ThreadGate>();
    std::vector<TTHValue> told;
    _VirtualFileHandle* handle = nullptr;
};

} // namespace

TEST_F(VirtualFileDiskThreadsTest, StateFileListsOnlyChunksWrittenBeforeItsSyncStarted) {
    open(4);
    writeChunk();
    ASSERT_TRUE(gate->waitArrived(1));
    // Held in its sync: nothing may be listed yet, and a chunk written now
    // is not covered by that sync.
    writeChunk();
    EXPECT_FALSE(exists(stateFile()));
    // The held sync; the write's own report may still be on its way.
    EXPECT_TRUE(pumpUntil(poller, [this] { return manager->DiskJobsInFlight() == 1u; }, WAIT_LIMIT));

    // The save that follows at once for the second chunk is held in turn.
    const std::shared_ptr<SyncGate> first = gate;
    gate = std::make_shared<SyncGate>();
    syncJobs->holdAt(gate);
    first->release();
    ASSERT_TRUE(pumpUntil(poller, [this] { return gate->arrivals() == 1; }, WAIT_LIMIT));
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, CHUNK}}));
    gate->release();
    ASSERT_TRUE(syncsComeBack());
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, 2 * CHUNK}}));

    // The next chunk makes the next save due, which lists both earlier ones.
    writeChunk();
    ASSERT_TRUE(syncsComeBack());
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, 3 * CHUNK}}));
}

TEST_F(VirtualFileDiskThreadsTest, LoopGoesOnWhileASyncIsHeld) {
    open(2);
    writeChunk();
    ASSERT_TRUE(gate->waitArrived(1));
    // What another thread posts (as the API's and look-ups' results reach
    // the loop) runs while the sync is still held.
    auto ran = std::make_shared<bool>(false);
    poller.addTask(new FunctionTask([ran] { *ran = true; }));
    EXPECT_TRUE(pumpUntil(poller, [ran] { return *ran; }, WAIT_LIMIT));
    // The held sync; the write's own report may still be on its way.
    EXPECT_TRUE(pumpUntil(poller, [this] { return manager->DiskJobsInFlight() == 1u; }, WAIT_LIMIT));
    EXPECT_FALSE(exists(stateFile()));
}

// What happens to the file while its sync is held, and what the disk must
// show once the sync came back.
TEST_F(VirtualFileDiskThreadsTest, FileClosedFinishedOrDeletedDuringItsSync) {
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        bool stateFileAfter;
        Ranges listed;
    };
    const Case cases[] = {
        // The close syncs and lists all; the older listing must not return.
        {"closed", [this] { writeChunk(); closeFile(); },
         true, {{0, 2 * CHUNK}}},
        // The last chunk's own sync finishes the file, which is listed whole;
        // the older listing must not return.
        {"finished", [this] { writeChunk(); writeChunk(); },
         true, {{0, 3 * CHUNK}}},
        {"deleted",
         [this] {
             closeFile();
             manager->DeleteInfo(tth(1));
             std::remove(dataPath().nativePath().c_str());
         },
         false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gate = std::make_shared<SyncGate>();
        open(3);
        writeChunk();
        ASSERT_TRUE(gate->waitArrived(1));
        c.meanwhile();
        gate->release();
        ASSERT_TRUE(syncsComeBack());
        EXPECT_EQ(exists(stateFile()), c.stateFileAfter);
        if (c.stateFileAfter) {
            EXPECT_EQ(listedChunks(stateFile()), c.listed);
        }
        if (handle) {
            EXPECT_FALSE(manager->Error(handle));
            EXPECT_TRUE(manager->Completed(handle));
            const std::string data = readFile(dataPath().nativePath());
            EXPECT_EQ(data.size(), 3 * CHUNK);
            EXPECT_TRUE(matchesPattern(data, 0));
            closeFile();
        }
        manager->DeleteInfo(tth(1));
        std::remove(dataPath().nativePath().c_str());
    }
}

TEST_F(VirtualFileDiskThreadsTest, ChunkIsReadFromMemoryUntilItsWriteComesBackAndCountsOnlyThen) {
    holdWrites();
    open(2);
    gate->release();
    handOverChunk();
    ASSERT_TRUE(writeGate->waitArrived(1));

    // The loop goes on while the write is held.
    auto ran = std::make_shared<bool>(false);
    poller.addTask(new FunctionTask([ran] { *ran = true; }));
    EXPECT_TRUE(pumpUntil(poller, [ran] { return *ran; }, WAIT_LIMIT));

    // Readable, from memory only; not yet written, so neither counted nor listed.
    bool inDataFile = true;
    EXPECT_EQ(manager->Readable(handle, inDataFile), CHUNK);
    EXPECT_FALSE(inDataFile);
    std::string bytes(CHUNK, '\0');
    ASSERT_EQ(manager->Read(handle, &bytes[0], CHUNK), static_cast<int64_t>(CHUNK));
    EXPECT_TRUE(matchesPattern(bytes, 0));
    EXPECT_EQ(manager->WritedData(handle), 0u);
    EXPECT_EQ(manager->FlushedData(handle), 0u);
    EXPECT_FALSE(exists(stateFile()));
    EXPECT_TRUE(told.empty());

    writeGate->release();
    ASSERT_TRUE(pumpUntil(poller, [this] { return manager->WritedData(handle) == CHUNK; }, WAIT_LIMIT));
    EXPECT_EQ(told, std::vector<TTHValue>{tth(1)});
    manager->SetPos(handle, 0);
    EXPECT_EQ(manager->Readable(handle, inDataFile), CHUNK);
    EXPECT_TRUE(inDataFile);
    ASSERT_TRUE(syncsComeBack());
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, CHUNK}}));
    EXPECT_TRUE(matchesPattern(readFile(dataPath().nativePath()).substr(0, CHUNK), 0));
}

TEST_F(VirtualFileDiskThreadsTest, FinishedFileIsToldAndListedWholeOnlyAfterTheLastSync) {
    open(2);
    writeChunk();
    // The first chunk's state save is held in its sync: nothing listed yet.
    ASSERT_TRUE(gate->waitArrived(1));
    EXPECT_FALSE(exists(stateFile()));
    writeChunk();
    ASSERT_TRUE(manager->Completed(handle));
    EXPECT_FALSE(told.empty());
    EXPECT_EQ(told.back(), tth(1));
    EXPECT_FALSE(manager->Error(handle));
    const std::string data = readFile(dataPath().nativePath());
    ASSERT_EQ(data.size(), 2 * CHUNK);
    EXPECT_TRUE(matchesPattern(data, 0));

    // Closing now must not wait for the syncs, nor undo what they do.
    manager->Close(handle);
    handle = nullptr;
    EXPECT_GE(manager->DiskJobsInFlight(), 1u);
    gate->release();
    ASSERT_TRUE(syncsComeBack());
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, 2 * CHUNK}}));
    // It goes once its download lets go of it.
    manager->DeleteInfo(tth(1));
    ASSERT_TRUE(syncsComeBack());
    EXPECT_FALSE(exists(stateFile()));
}

// "Continue" after an error while a piece's write is still out: that write
// lands in the data file the engine had open. When a new ".part" is made
// meanwhile (the old one was deleted or replaced), the piece must be
// written into the new file too, not counted as there.
TEST_F(VirtualFileDiskThreadsTest, APieceWhoseWriteIsOutWhenANewFileIsMadeIsWrittenIntoIt) {
    open(3);
    gate->release();
    writeChunk();
    holdWrites();
    handOverChunk();
    ASSERT_TRUE(writeGate->waitArrived(1));

    ASSERT_EQ(0, ::unlink(dataPath().nativePath().c_str()));
    manager->Reopen(handle);
    ASSERT_TRUE(pumpUntil(poller, [this] { return !manager->Opening(handle); }, WAIT_LIMIT));
    ASSERT_FALSE(manager->Error(handle)) << manager->ErrorText(handle);
    EXPECT_EQ(manager->WritedData(handle), 0u);

    writeGate->release();
    ASSERT_TRUE(pumpUntil(poller, [this] { return manager->DiskJobsInFlight() == 0; }, WAIT_LIMIT));
    for (int piece = 0; piece < 3 && !manager->Completed(handle); ++piece) {
        ASSERT_NO_FATAL_FAILURE(handOverChunk());
        ASSERT_TRUE(syncsComeBack());
    }
    ASSERT_TRUE(manager->Completed(handle));
    const std::string data = readFile(dataPath().nativePath());
    ASSERT_EQ(data.size(), 3 * CHUNK);
    EXPECT_TRUE(matchesPattern(data, 0));
}
