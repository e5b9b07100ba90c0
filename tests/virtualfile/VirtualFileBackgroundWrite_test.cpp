// Chunks' bytes are written on the write thread: the loop must go on while
// the disk is slow to take them, a chunk must stay readable from memory
// until its writes came back and count (and be listed) only afterwards, and
// a finished file's state file must go only after its last sync.
//
// The loop runs on the test thread (pumpUntil); hooks hold writes or syncs
// on their threads until the test opens their gate.

#include "virtualfile/VirtualFileManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

class FlagTask : public Poller::Task {
public:
    explicit FlagTask(std::shared_ptr<bool> aRan) : ran(std::move(aRan)) {}
    void run() override { *ran = true; }

private:
    std::shared_ptr<bool> ran;
};

class VirtualFileBackgroundWriteTest : public ::testing::Test {
protected:
    VirtualFileBackgroundWriteTest() {
        VirtualFile::setStateSaveInterval(std::chrono::milliseconds(0));
        std::shared_ptr<ThreadGate> writes = writeGate;
        std::shared_ptr<ThreadGate> syncs = syncGate;
        VirtualFile::setBeforeWriteHook([writes] { writes->pass(); });
        DataSyncThread::setBeforeSyncHook([syncs] { syncs->pass(); });
        manager->SetStoredListener([this](const TTHValue& aTTH) { told.push_back(aTTH); });
        manager->StartSyncs(poller);
    }

    ~VirtualFileBackgroundWriteTest() override {
        writeGate->release();
        syncGate->release();
        ::pumpUntil(poller, [this] { return manager->DiskJobsInFlight() == 0; }, WAIT_LIMIT);
        if (handle)
            manager->Close(handle);
        manager->StopSyncs();
        manager->SetStoredListener(nullptr);
        VirtualFile::setBeforeWriteHook(nullptr);
        DataSyncThread::setBeforeSyncHook(nullptr);
    }

    Path dataPath() const { return Path(home.downloads() + "file.part", Path::TYPE_FILE); }
    std::string stateFile() const { return VirtualFileSerializer::InfoFile(tth(1)); }

    void open(uint64_t aChunks) {
        handle = manager->Open(tth(1), aChunks * CHUNK, dataPath(), false);
        ASSERT_TRUE(handle);
        DownloadTestHome::setMinChunk(static_cast<int32_t>(CHUNK));
    }

    // Fills the next chunk from the start and hands it to the file.
    void writeChunk() {
        VirtualFileChunk* chunk = manager->AcquireChunk(handle, CHUNK, CHUNK);
        ASSERT_TRUE(chunk);
        ASSERT_TRUE(fill(*chunk));
        manager->WriteChunk(handle, chunk);
        ASSERT_FALSE(manager->Error(handle)) << manager->ErrorText(handle);
    }

    bool pumpUntil(std::function<bool()> aCondition) {
        return ::pumpUntil(poller, std::move(aCondition), WAIT_LIMIT);
    }
    bool jobsComeBack() {
        return pumpUntil([this] { return manager->DiskJobsInFlight() == 0; });
    }

    DownloadTestHome home;
    Poller poller;
    VirtualFileManager* manager = VirtualFileManager::instance();
    std::shared_ptr<ThreadGate> writeGate = std::make_shared<ThreadGate>();
    std::shared_ptr<ThreadGate> syncGate = std::make_shared<ThreadGate>();
    std::vector<TTHValue> told;
    _VirtualFileHandle* handle = nullptr;
};

} // namespace

TEST_F(VirtualFileBackgroundWriteTest, ChunkIsReadFromMemoryUntilItsWriteComesBackAndCountsOnlyThen) {
    open(2);
    syncGate->release();
    writeChunk();
    ASSERT_TRUE(writeGate->waitArrived(1));

    // The loop goes on while the write is held.
    auto ran = std::make_shared<bool>(false);
    poller.addTask(new FlagTask(ran));
    EXPECT_TRUE(pumpUntil([ran] { return *ran; }));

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
    ASSERT_TRUE(pumpUntil([this] { return manager->WritedData(handle) == CHUNK; }));
    EXPECT_EQ(told, std::vector<TTHValue>{tth(1)});
    manager->SetPos(handle, 0);
    EXPECT_EQ(manager->Readable(handle, inDataFile), CHUNK);
    EXPECT_TRUE(inDataFile);
    ASSERT_TRUE(jobsComeBack());
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, CHUNK}}));
    EXPECT_TRUE(matchesPattern(readFile(dataPath().nativePath()).substr(0, CHUNK), 0));
}

TEST_F(VirtualFileBackgroundWriteTest, FinishedFileIsToldAndItsStateFileGoesOnlyAfterTheLastSync) {
    open(2);
    writeGate->release();
    writeChunk();
    ASSERT_TRUE(pumpUntil([this] { return manager->WritedData(handle) == CHUNK; }));
    // The first chunk's state save is held in its sync: nothing listed yet.
    ASSERT_TRUE(syncGate->waitArrived(1));
    EXPECT_FALSE(exists(stateFile()));
    writeChunk();
    ASSERT_TRUE(pumpUntil([this] { return manager->Completed(handle); }));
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
    syncGate->release();
    ASSERT_TRUE(jobsComeBack());
    EXPECT_FALSE(exists(stateFile()));
}
