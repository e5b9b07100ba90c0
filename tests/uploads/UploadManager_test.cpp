/*
 * Tests the upload manager's credit throttle, its slot count, the start and end of uploads, its
 * upload list and its switch. Time is a fake clock the fixture moves by hand, and each connection
 * is one end of a socket pair whose other end the test reads. Each test gets a fresh manager
 * instance and returns the shared settings it changed.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Path.h"
#include "Settings.h"
#include "SimpleXML.h"
#include "TTHValue.h"
#include "clients/upload/UploadConnection.h"
#include "netcore/Poller.h"
#include "support/ChunkTestSupport.h"
#include "support/DownloadTestHome.h"
#include "uploads/Upload.h"
#include "uploads/UploadManager.h"
#include "uploads/UploadTestSupport.h"
#include "virtualfile/VirtualFileManager.h"

namespace {

using upload_test::Pair;
using upload_test::PairConnection;

// Collects the TTH of each X<0> notification, in arrival order, for a test to compare.
class Ended : public UploadManagerListener {
public:
    void on(X<0>, const TTHValue& aTTH) override { tths.push_back(aTTH); }
    std::vector<TTHValue> tths;
};

class UploadManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager = UploadManager::instance();
        // Every time the manager reads is clockNow, so credit changes only when a test calls
        // step().
        manager->setClock([this] { return clockNow; });
        manager->setPoller(nullptr);
    }

    void TearDown() override {
        // The connections go first: deleting a registered one ends its upload, which the manager
        // must still exist to do.
        pairs.clear();
        UploadManager::deleteInstance();
        VirtualFileManager::deleteInstance();
        // Settings is one instance for the whole test program, so the speed and slots a test set
        // are put back here.
        Settings::instance()->set(Settings::UPLOAD_SPEED, int64_t{0});
        Settings::instance()->set(Settings::UPLOAD_SLOTS, 30);
    }

    PairConnection* connect(bool registered = true) {
        pairs.push_back(upload_test::makePair(poller));
        // A null connection means socketpair failed in makePair.
        EXPECT_NE(nullptr, pairs.back()->connection);
        if (registered)
            manager->addConnection(pairs.back()->connection.get());
        return pairs.back()->connection.get();
    }

    // A complete file on disk of pattern bytes, opened by TTH.
    _VirtualFileHandle* open(int n, uint64_t size) {
        const std::string path = home.path() + "file" + std::to_string(n) + ".bin";
        const std::vector<uint8_t> bytes = chunk_test::pattern(0, size);
        chunk_test::writeFile(path, std::string(bytes.begin(), bytes.end()));
        return VirtualFileManager::instance()->Open(chunk_test::tth(n), size, Path(path, Path::TYPE_FILE), true);
    }

    // Carries whole seconds out of the microseconds: from {1000000, 0}, step(10000000) gives
    // tv_usec 10000000, then tv_sec 1000010 and tv_usec 0.
    void step(long usec) {
        clockNow.tv_usec += usec;
        clockNow.tv_sec += clockNow.tv_usec / 1000000;
        clockNow.tv_usec %= 1000000;
    }

    std::string readPeer(size_t index, size_t n) {
        return upload_test::readPeer(poller, pairs[index]->peer, n);
    }

    DownloadTestHome home;
    Poller poller;
    UploadManager* manager = nullptr;
    timeval clockNow{1000000, 0};
    std::vector<std::unique_ptr<Pair>> pairs;
};

TEST_F(UploadManagerTest, CreditAfterIdleIsCappedAndSmallChargesAddUp) {
    const int64_t limit = 3000000;
    Settings::instance()->set(Settings::UPLOAD_SPEED, limit);
    step(10000000);
    // Ten idle seconds leave a tenth of a second's worth.
    EXPECT_EQ(300000u, manager->BytesAllowedToUpload(limit));
    // A byte is a third of a microsecond: dropped alone, paid in sum.
    for (int i = 0; i < 3000; ++i)
        manager->BytesUploaded(1);
    // 3000 one-byte charges are 3000 bytes, 1 ms at 3 bytes per µs, so 300000 − 3000 = 297000:
    // none of them was lost to rounding.
    EXPECT_EQ(297000u, manager->BytesAllowedToUpload(limit));
    manager->BytesUploaded(297000);
    EXPECT_EQ(0u, manager->BytesAllowedToUpload(limit));
    // A throttled connection waits until a tenth of a second's worth is
    // there, then gets exactly that.
    const timeval wait = manager->creditWait(limit, UploadManager::sendQuantum(limit));
    // A tenth of a second at 3000000 B/s is 300000 bytes, hence the wait of 100000 µs.
    EXPECT_EQ(0, wait.tv_sec);
    EXPECT_EQ(100000, wait.tv_usec);
    step(50000);
    // Half the wait: 50000 µs at 3 bytes per µs is 150000 bytes.
    EXPECT_EQ(150000u, manager->BytesAllowedToUpload(limit));
    step(50000);
    EXPECT_EQ(300000u, manager->BytesAllowedToUpload(limit));
}

TEST_F(UploadManagerTest, CreditNeverRunsAheadOfTheCharges) {
    const int64_t limit = 100000;
    Settings::instance()->set(Settings::UPLOAD_SPEED, limit);
    uint64_t sent = 0;
    // Forty steps of 25 ms: one second, with sends of whatever is allowed.
    step(1000000);
    const uint64_t initial = manager->BytesAllowedToUpload(limit);
    for (int i = 0; i < 40; ++i) {
        const uint64_t allowed = manager->BytesAllowedToUpload(limit);
        manager->BytesUploaded(allowed);
        sent += allowed;
        step(25000);
    }
    // One second at 100000 B/s sends at least the limit, and at most the limit plus the credit
    // held at the start; the last 25 ms step is never spent.
    EXPECT_GE(sent, 100000u);
    EXPECT_LE(sent, 100000u + initial);
}

TEST_F(UploadManagerTest, SlotsCountEveryUploadButPlayStreamsNeverWait) {
    Settings::instance()->set(Settings::UPLOAD_SLOTS, 2);
    PairConnection* remote = connect();
    PairConnection* play = connect();
    PairConnection* refused = connect();
    PairConnection* secondPlay = connect();
    EXPECT_EQ(2u, manager->freeSlots());
    ASSERT_NE(nullptr, manager->addUpload(remote, open(1, 100), 0, 100, false));
    // A play stream still takes a slot, which leaves none free.
    ASSERT_NE(nullptr, manager->addUpload(play, open(2, 100), 0, 100, true));
    EXPECT_EQ(0u, manager->freeSlots());
    _VirtualFileHandle* handle = open(3, 100);
    EXPECT_EQ(nullptr, manager->addUpload(refused, handle, 0, 100, false));
    // Refused: the caller still owns the handle.
    VirtualFileManager::instance()->Close(handle);
    EXPECT_EQ(nullptr, refused->GetUpload());
    // A play stream is admitted with no slot left, so three uploads run on two slots.
    ASSERT_NE(nullptr, manager->addUpload(secondPlay, open(4, 100), 0, 100, true));
    EXPECT_EQ(3u, manager->runningUploads());
    // Never below zero.
    EXPECT_EQ(0u, manager->freeSlots());
}

TEST_F(UploadManagerTest, SendStepKeepsToItsAllowanceAndTheRange) {
    PairConnection* connection = connect();
    Upload* upload = manager->addUpload(connection, open(1, 50000), 1000, 30000, false);
    ASSERT_NE(nullptr, upload);
    // The range is [1000, 31000) of a 50000-byte file; a step sends no more than its allowance.
    EXPECT_EQ(7000u, upload->SendData(7000));
    // An unthrottled budget still stops at the range's end: 30000 − 7000 = 23000.
    EXPECT_EQ(23000u, upload->SendData(UploadManager::UNTHROTTLED_BUDGET));
    EXPECT_TRUE(upload->Completed());
    EXPECT_FALSE(upload->failed());
    // The peer's bytes match the pattern from file offset 1000 on.
    EXPECT_TRUE(chunk_test::matchesPattern(readPeer(0, 30000), 1000));
}

TEST_F(UploadManagerTest, EndedUploadTellsListenersItsFile) {
    Ended listener;
    manager->addListener(&listener);
    // Adding the listener a second time must not double the notifications.
    manager->addListener(&listener); // present already: ignored
    PairConnection* connection = connect();
    ASSERT_NE(nullptr, manager->addUpload(connection, open(5, 100), 0, 100, false));
    manager->delUpload(connection);
    manager->delUpload(connection); // nothing left to end
    EXPECT_EQ(std::vector<TTHValue>{chunk_test::tth(5)}, listener.tths);
    EXPECT_EQ(nullptr, connection->GetUpload());
    EXPECT_EQ(0u, manager->runningUploads());
    // Deleting a registered connection ends its upload too.
    ASSERT_NE(nullptr, manager->addUpload(connection, open(6, 100), 0, 100, false));
    pairs.clear();
    // Clearing the pairs deletes the registered connection, which ends file6's upload: a second
    // TTH.
    EXPECT_EQ(2u, listener.tths.size());
    EXPECT_EQ(0u, manager->runningUploads());
}

TEST_F(UploadManagerTest, ListGroupsUploadsOfOneFile) {
    PairConnection* a = connect();
    PairConnection* b = connect();
    PairConnection* c = connect();
    ASSERT_NE(nullptr, manager->addUpload(a, open(7, 2000), 0, 2000, false));
    // b's upload shares a's file through a duplicated handle, so the list shows one entry for
    // both.
    ASSERT_NE(nullptr, manager->addUpload(b, VirtualFileManager::instance()->Dup(a->GetUpload()->FileHandle()), 0, 2000, false));
    ASSERT_NE(nullptr, manager->addUpload(c, open(2, 10), 0, 10, false));
    SimpleXML xml;
    const std::string text = manager->getUploadList();
    ASSERT_EQ(0u, text.find(SimpleXML::utf8Header));
    xml.fromXML(text);
    ASSERT_TRUE(xml.findChild("Uploads"));
    xml.stepIn();
    std::vector<std::string> seen;
    while (xml.findChild("Upload")) {
        xml.stepIn();
        ASSERT_TRUE(xml.findChild("TTH"));
        const std::string tth = xml.getChildData();
        ASSERT_TRUE(xml.findChild("FileName"));
        const std::string name = xml.getChildData();
        ASSERT_TRUE(xml.findChild("Size"));
        const std::string size = xml.getChildData();
        ASSERT_TRUE(xml.findChild("Speed"));
        ASSERT_TRUE(xml.findChild("Velmo"));
        // Each entry's file name is the path's base name, and its last field is the count kept
        // under Velmo: 2 for the shared file7, 1 for file2.
        seen.push_back(tth + " " + name + " " + size + " " + xml.getChildData());
        xml.stepOut();
    }
    // In TTH order: tth(2) before tth(7).
    EXPECT_EQ((std::vector<std::string>{chunk_test::tth(2).toBase32() + " file2.bin 10 1",
                                        chunk_test::tth(7).toBase32() + " file7.bin 2000 2"}),
              seen);
}

TEST_F(UploadManagerTest, SwitchingOffClosesEveryRegisteredConnectionOnce) {
    PairConnection* a = connect();
    PairConnection* b = connect();
    PairConnection* unregistered = connect(false);
    ASSERT_NE(nullptr, manager->addUpload(a, open(1, 100), 0, 100, false));
    // Switching off marks each registered connection for deletion, b included, which has no
    // upload.
    manager->enable(false);
    EXPECT_FALSE(manager->isUploadEnabled());
    EXPECT_TRUE(a->isForDel());
    EXPECT_TRUE(b->isForDel());
    EXPECT_EQ(UploadManager::TURNED_OFF_REASON, a->getDeleteReason());
    // The manager never knew this connection, so it stays open.
    EXPECT_FALSE(unregistered->isForDel());
    manager->enable(true);
    EXPECT_TRUE(manager->enabled());
}

} // namespace
