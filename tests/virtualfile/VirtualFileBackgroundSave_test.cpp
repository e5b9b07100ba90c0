// The sync before a spaced-out chunk state save, and the state file's
// rewrite, run on the sync thread: the state file must still list only data
// synced before it was written,
// the loop must go on while a sync is slow, and a file that is closed,
// finished or deleted while its sync is out must come to no harm.
//
// The loop runs on the test thread (pumpUntil); a hook holds each sync on
// the sync thread until the test opens its gate.

#include "virtualfile/VirtualFileManager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "netcore/Poller.h"
#include "support/ChunkTestSupport.h"
#include "support/DownloadTestHome.h"
#include "support/LoopRunner.h"
#include "support/ThreadGate.h"
#include "virtualfile/DataSyncThread.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileSerializer.h"

using namespace chunk_test;

namespace {

const uint64_t CHUNK = 256 * 1024;
const auto WAIT_LIMIT = std::chrono::seconds(10);

using SyncGate = ThreadGate;

class RanTask : public Poller::Task {
public:
    explicit RanTask(std::shared_ptr<bool> aRan) : ran(std::move(aRan)) {}
    void run() override { *ran = true; }

private:
    std::shared_ptr<bool> ran;
};

class VirtualFileBackgroundSaveTest : public ::testing::Test {
protected:
    VirtualFileBackgroundSaveTest() {
        VirtualFile::setStateSaveInterval(std::chrono::milliseconds(0));
        std::shared_ptr<SyncGate> held = gate;
        DataSyncThread::setBeforeSyncHook([held] { held->pass(); });
        manager->StartSyncs(poller);
    }

    ~VirtualFileBackgroundSaveTest() override {
        // A sync still held must end before the hook and the thread go.
        gate->release();
        pumpUntil(poller, [this] { return manager->DiskJobsInFlight() == 0; }, WAIT_LIMIT);
        if (handle)
            manager->Close(handle);
        manager->StopSyncs();
        DataSyncThread::setBeforeSyncHook(nullptr);
    }

    Path dataPath() const { return Path(home.downloads() + "file.part", Path::TYPE_FILE); }
    std::string stateFile() const { return VirtualFileSerializer::InfoFile(tth(1)); }

    void open(uint64_t aChunks) {
        handle = manager->Open(tth(1), aChunks * CHUNK, dataPath(), false);
        ASSERT_TRUE(handle);
        DownloadTestHome::setMinChunk(static_cast<int32_t>(CHUNK));
    }

    // Fills and writes the next chunk from the start, and waits until its
    // write came back from the write thread and the file took it in.
    void writeChunk() {
        VirtualFileChunk* chunk = manager->AcquireChunk(handle, CHUNK, CHUNK);
        ASSERT_TRUE(chunk);
        ASSERT_TRUE(fill(*chunk));
        const uint64_t before = manager->WritedData(handle);
        manager->WriteChunk(handle, chunk);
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
    std::shared_ptr<SyncGate> gate = std::make_shared<SyncGate>();
    _VirtualFileHandle* handle = nullptr;
};

} // namespace

TEST_F(VirtualFileBackgroundSaveTest, StateFileListsOnlyChunksWrittenBeforeItsSyncStarted) {
    open(4);
    writeChunk();
    ASSERT_TRUE(gate->waitArrived(1));
    // Held in its sync: nothing may be listed yet, and a chunk written now
    // is not covered by that sync.
    writeChunk();
    EXPECT_FALSE(exists(stateFile()));
    // The held sync; the write's own report may still be on its way.
    EXPECT_TRUE(pumpUntil(poller, [this] { return manager->DiskJobsInFlight() == 1u; }, WAIT_LIMIT));

    gate->release();
    ASSERT_TRUE(syncsComeBack());
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, CHUNK}}));

    // The next chunk makes the next save due, which lists both earlier ones.
    writeChunk();
    ASSERT_TRUE(syncsComeBack());
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, 3 * CHUNK}}));
}

TEST_F(VirtualFileBackgroundSaveTest, LoopGoesOnWhileASyncIsHeld) {
    open(2);
    writeChunk();
    ASSERT_TRUE(gate->waitArrived(1));
    // What another thread posts (as the API's and look-ups' results reach
    // the loop) runs while the sync is still held.
    auto ran = std::make_shared<bool>(false);
    poller.addTask(new RanTask(ran));
    EXPECT_TRUE(pumpUntil(poller, [ran] { return *ran; }, WAIT_LIMIT));
    // The held sync; the write's own report may still be on its way.
    EXPECT_TRUE(pumpUntil(poller, [this] { return manager->DiskJobsInFlight() == 1u; }, WAIT_LIMIT));
    EXPECT_FALSE(exists(stateFile()));
}

// What happens to the file while its sync is held, and what the disk must
// show once the sync came back.
TEST_F(VirtualFileBackgroundSaveTest, FileClosedFinishedOrDeletedDuringItsSync) {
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
        // The last chunk's own sync finishes the file: no state file returns.
        {"finished", [this] { writeChunk(); writeChunk(); },
         false, {}},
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
        std::shared_ptr<SyncGate> held = gate;
        DataSyncThread::setBeforeSyncHook([held] { held->pass(); });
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
