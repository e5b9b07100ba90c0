// A finished download is checked against the Tiger tree hashed while its
// pieces arrived, on the engine's disk and hash threads, instead of being
// read again: a good file is shared as it finishes, without a second read;
// a wrong byte anywhere still puts it back into the queue paused with "TTH
// mismatch"; a piece fetched again (its write failed, its source went away
// halfway) is hashed again; a tree given up (a failed sync) means the file
// is read whole, as before.

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "downloads/DownloadTestPeer.h"
#include "downloads/VerifyDownloadTask.h"
#include "support/ChunkTestSupport.h"
#include "support/DownloadTestHome.h"
#include "support/FailingSyscalls.h"
#include "virtualfile/VirtualFileManager.h"

using namespace download_test;
using chunk_test::exists;
using chunk_test::readFile;
namespace fail = failing_syscalls;

namespace {

const uint64_t KiB = 1024;
const uint64_t MiB = 1024 * KiB;

// With the engine's disk threads and hash pool, as a running engine has them.
class DownloadArrivedRootTest : public DownloadManagerTest {
protected:
    void SetUp() override {
        DownloadManagerTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(runner.call([&] { VirtualFileManager::instance()->StartSyncs(poller); }));
        startShare();
    }

    void TearDown() override {
        fail::disarm();
        DownloadManagerTest::TearDown();
    }

    // Answers the peer's requests from the content until the predicate
    // holds (checked whenever the engine asks nothing), so that a download
    // paused meanwhile ends it at once; false past the limit or on a
    // malformed request.
    template <class Done>
    bool serveUntil(Peer& aPeer, const TTHValue& aHash, const std::string& aContent, Done aDone) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < limit) {
            bool finished = false;
            if (!runner.call([&] { finished = aDone(); }))
                return false;
            if (finished)
                return true;
            if (aPeer.quietFor(std::chrono::milliseconds(20)))
                continue;
            Request request;
            const std::string text = aPeer.command();
            if (text.empty())
                continue;
            if (!parseRequest(text, request) || request.tth != aHash.toBase32() ||
                request.start < 0 ||
                static_cast<size_t>(request.start + request.bytes) > aContent.size())
                return ADD_FAILURE() << "request: " << text, false;
            if (!aPeer.send("$ADCSND file TTH/" + request.tth + " " + std::to_string(request.start) +
                            " " + std::to_string(request.bytes) + "|" +
                            aContent.substr(static_cast<size_t>(request.start),
                                            static_cast<size_t>(request.bytes))))
                return false;
        }
        return false;
    }

    // Serves the content until the download completes; a pause on the way
    // (the armed failure's) is answered once with "continue", and its error
    // text is kept in aPauseError.
    bool serveThroughAPause(Peer& aPeer, const TTHValue& aHash, const std::string& aContent,
                            std::string& aPauseError) {
        auto completed = [&] { return manager->getCompletedDownload(aHash) != nullptr; };
        if (!serveUntil(aPeer, aHash, aContent, [&] { return isBackPaused(aHash) || completed(); }))
            return false;
        bool continued = true;
        if (!runner.call([&] {
                if (!isBackPaused(aHash))
                    return;
                aPauseError = manager->errorText(manager->getDownload(aHash));
                // "Continue": the file opens again and the rest is fetched.
                continued = manager->DownloadContinue(aHash);
                manager->takeSlots();
            }))
            return false;
        return continued && serveUntil(aPeer, aHash, aContent, completed);
    }

    bool isShared(const TTHValue& aHash, uint64_t aSize) {
        return runner.waitFor([&] {
            return ShareManager::instance()->getFileSize(aHash) == static_cast<int64_t>(aSize);
        });
    }

    bool isBackPaused(const TTHValue& aHash) {
        const Download* back = manager->getDownload(aHash);
        return back && back->Priority() == Download::PRIORITY_PAUSE;
    }

    bool diskJobsCameBack() {
        return runner.waitFor([] { return VirtualFileManager::instance()->DiskJobsInFlight() == 0; });
    }

    std::string unverifiedList() const { return readFile(home.incomplete() + "unverified.xml"); }
};

} // namespace

// Several pieces of sizes that follow the connection's speed, so unaligned
// to the tree's leaves; the peer sends the bytes of each case.
TEST_F(DownloadArrivedRootTest, GoodFileIsSharedWithoutASecondReadAndAWrongByteIsCaught) {
    struct Case {
        const char* name;
        // Where the peer's bytes differ from the file's (-1: nowhere).
        int64_t wrongAt;
    };
    const uint64_t size = 3 * MiB + 123;
    const Case cases[] = {
        {"every byte right", -1},
        {"a wrong byte in the middle", static_cast<int64_t>(size / 2) + 5},
        {"the first byte wrong", 0},
        {"the last byte wrong", static_cast<int64_t>(size) - 1},
    };
    char salt = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string good = content(size, ++salt);
        const TTHValue hash = tthOf(good);
        std::string sent = good;
        if (c.wrongAt >= 0)
            sent[static_cast<size_t>(c.wrongAt)] ^= 0x01;
        const std::string name = std::string("file") + salt + ".bin";
        const std::string nick = std::string("src") + salt;
        const uint64_t readsBefore = VerifyDownloadTask::wholeFileHashes();

        ASSERT_NE(nullptr, add(hash, size, name));
        addSources(hash, {nick});
        auto peer = connectSource(nick);
        ASSERT_TRUE(serveUntil(*peer, hash, sent, [&] {
            return manager->getCompletedDownload(hash) || isBackPaused(hash);
        }));
        if (c.wrongAt < 0) {
            // Checked and shared as it finished, in the same turn of the loop.
            ASSERT_TRUE(runner.call([&] {
                EXPECT_EQ(static_cast<int64_t>(size), ShareManager::instance()->getFileSize(hash));
            }));
            EXPECT_EQ(good, readFile(file(name)));
            EXPECT_EQ(readsBefore, VerifyDownloadTask::wholeFileHashes());
            continue;
        }
        ASSERT_TRUE(runner.waitFor([&] { return isBackPaused(hash); }));
        ASSERT_TRUE(runner.call([&] {
            EXPECT_FALSE(manager->getCompletedDownload(hash));
            EXPECT_EQ(VerifyDownloadTask::MISMATCH_ERROR, manager->errorText(manager->getDownload(hash)));
            EXPECT_EQ(-1, ShareManager::instance()->getFileSize(hash));
        }));
        // Renamed back on the sync thread, before the new download opens it.
        EXPECT_TRUE(runner.waitFor([&] { return !exists(file(name)) && exists(file(name + ".part")); }));
        // A mismatch is confirmed by reading the file before the download
        // is given back.
        EXPECT_EQ(readsBefore + 1, VerifyDownloadTask::wholeFileHashes());
    }
}

// A piece whose write failed is given back emptied and fetched again, and
// the file is checked whole, since "continue" takes the listing of the
// state file; a piece whose source went away halfway keeps its bytes and
// another source brings the rest: only the bytes taken in are in the tree,
// and the file is shared on the tree's root without being read again.
TEST_F(DownloadArrivedRootTest, PieceFetchedAgainIsHashedAgain) {
    const uint64_t size = 5 * MiB + 11;
    // The first piece of a connection: large enough that slices of it are
    // written, and hashed, while it fills.
    DownloadTestHome::setMinChunk(static_cast<int32_t>(2 * MiB));

    {
        SCOPED_TRACE("a write fails once");
        const std::string bytes = content(size, 61);
        const TTHValue hash = tthOf(bytes);
        const uint64_t readsBefore = VerifyDownloadTask::wholeFileHashes();
        ASSERT_NE(nullptr, add(hash, size, "failing.bin"));
        // The second slice of the first piece.
        fail::arm(fail::PWRITE, "failing.bin.part", 2, EIO);
        addSources(hash, {"steady"});
        auto peer = connectSource("steady");
        std::string pauseError;
        ASSERT_TRUE(serveThroughAPause(*peer, hash, bytes, pauseError));
        EXPECT_TRUE(fail::fired());
        EXPECT_FALSE(pauseError.empty()) << "the failed write did not pause the download";
        EXPECT_TRUE(isShared(hash, size));
        EXPECT_EQ(bytes, readFile(file("failing.bin")));
        // "continue" trusts only what the state file lists, which the tree
        // cannot tell apart from what it hashed: the file is read whole.
        EXPECT_EQ(readsBefore + 1, VerifyDownloadTask::wholeFileHashes());
    }
    {
        SCOPED_TRACE("a source goes away halfway through a piece");
        const std::string bytes = content(size, 62);
        const TTHValue hash = tthOf(bytes);
        const uint64_t readsBefore = VerifyDownloadTask::wholeFileHashes();
        ASSERT_NE(nullptr, add(hash, size, "handed.bin"));
        addSources(hash, {"leaving", "staying"});
        {
            auto leaving = connectSource("leaving");
            Request request;
            ASSERT_TRUE(parseRequest(leaving->command(), request));
            ASSERT_EQ(0, request.start);
            ASSERT_GT(request.bytes, static_cast<long long>(1536 * KiB));
            const std::string part = bytes.substr(0, 1536 * KiB + 5);
            ASSERT_TRUE(leaving->send("$ADCSND file TTH/" + hash.toBase32() + " 0 " +
                                      std::to_string(request.bytes) + "|" + part));
            ASSERT_TRUE(runner.waitFor([&] {
                const Download* download = manager->getDownload(hash);
                return download && download->Velmo() == 1;
            }));
        }
        // The connection is gone; the piece goes back with its bytes.
        ASSERT_TRUE(runner.waitFor([&] { return !manager->HasClient("leaving"); }));
        auto staying = connectSource("staying");
        ASSERT_TRUE(serveUntil(*staying, hash, bytes,
                          [&] { return manager->getCompletedDownload(hash) != nullptr; }));
        EXPECT_TRUE(isShared(hash, size));
        EXPECT_EQ(bytes, readFile(file("handed.bin")));
        EXPECT_EQ(readsBefore, VerifyDownloadTask::wholeFileHashes());
    }
}

// A sync of the data file failed once: pages it could not write may be
// lost, so the tree no longer vouches for the file, and the finished file
// is read whole before it is shared. Until that check has an outcome the
// file is listed as unchecked (a stop then leaves it to the next start,
// see DownloadManagerTest.StopDuringTheCheckOfAFinishedDownload...).
TEST_F(DownloadArrivedRootTest, TreeGivenUpAfterAFailedSyncMeansTheFileIsReadWhole) {
    const std::string bytes = content(2 * MiB + 3, 71);
    const TTHValue hash = tthOf(bytes);
    const uint64_t readsBefore = VerifyDownloadTask::wholeFileHashes();
    ASSERT_NE(nullptr, add(hash, bytes.size(), "synced.bin"));
    fail::arm(fail::FDATASYNC, "synced.bin.part", 1, EIO);
    addSources(hash, {"src"});
    auto peer = connectSource("src");
    // Whether the failed sync pauses the download depends on which sync it
    // was; either way the tree is given up.
    std::string pauseError;
    ASSERT_TRUE(serveThroughAPause(*peer, hash, bytes, pauseError));
    ASSERT_TRUE(fail::fired());
    EXPECT_TRUE(isShared(hash, bytes.size()));
    EXPECT_EQ(readsBefore + 1, VerifyDownloadTask::wholeFileHashes());
    ASSERT_TRUE(diskJobsCameBack());
    EXPECT_EQ(std::string::npos, unverifiedList().find("synced.bin"));
}
