// A download's end: the last sync, the final name, the lists and the chunk
// state file. Whenever the engine stops on the way, what is on disk must
// let the next start find the file without fetching a byte again; a final
// rename that fails keeps every byte; and none of it waits on the loop.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "File.h"
#include "FileRecord.h"
#include "SimpleXML.h"
#include "Util.h"
#include "downloads/DownloadListSerializer.h"
#include "downloads/DownloadTestPeer.h"
#include "downloads/FinalName.h"
#include "downloads/UnverifiedDownloadList.h"
#include "downloads/VerifyDownloadTask.h"
#include "support/FailingSyscalls.h"
#include "support/FileClock.h"
#include "support/FunctionTask.h"
#include "support/SteppedDiskExecutor.h"
#include "support/ThreadGate.h"
#include "virtualfile/InlineDiskExecutor.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/VirtualFileSerializer.h"

using namespace download_test;
using chunk_test::exists;
using chunk_test::listedChunks;
using chunk_test::Ranges;
using chunk_test::readFile;
namespace fail = failing_syscalls;

namespace {

// Where the name a finished file got is recorded before its rename.
std::string recordOf(const TTHValue& aTTH) {
    return Util::getIncompletePath() + aTTH.toBase32() + ".name";
}

// Whether a list file names the TTH (its text holds it once per entry).
bool lists(const std::string& aListFile, const TTHValue& aTTH) {
    return exists(aListFile) && readFile(aListFile).find(aTTH.toBase32()) != std::string::npos;
}

class DownloadFinishTest : public DownloadManagerTest {
protected:
    struct OnDisk {
        bool partWhole;
        bool finalWhole;
        bool queued;
        bool unverified;
        bool shared;
        Ranges listed;
    };

    OnDisk onDisk(const TTHValue& aTTH, const std::string& aName, const std::string& aBytes) const {
        OnDisk seen;
        seen.partWhole = exists(file(aName + ".part")) && readFile(file(aName + ".part")) == aBytes;
        seen.finalWhole = exists(file(aName)) && readFile(file(aName)) == aBytes;
        seen.queued = lists(DownloadListSerializer::QueueFile(), aTTH);
        seen.unverified = lists(UnverifiedDownloadList::ListFile(), aTTH);
        seen.shared = lists(Util::getDataPath() + "share.xml", aTTH);
        const std::string state = VirtualFileSerializer::InfoFile(aTTH);
        seen.listed = exists(state) ? listedChunks(state) : Ranges();
        return seen;
    }

    // What a start finds of a finished download: its complete ".part",
    // queued and listed whole; or its final file, queued (found again by
    // its name), noted as unchecked, or shared.
    static bool foundAtTheNextStart(const OnDisk& aSeen, uint64_t aSize) {
        if (aSeen.finalWhole)
            return aSeen.queued || aSeen.unverified || aSeen.shared;
        return aSeen.partWhole && aSeen.queued && aSeen.listed == Ranges{{0, aSize}};
    }

    SteppedDiskExecutor* stepSyncs() {
        auto syncs = std::make_unique<SteppedDiskExecutor>();
        SteppedDiskExecutor* stepped = syncs.get();
        EXPECT_TRUE(runner.call([&] {
            VirtualFileManager::instance()->Jobs().useExecutors(std::make_unique<InlineDiskExecutor>(),
                                                                std::move(syncs));
        }));
        return stepped;
    }

    bool step(SteppedDiskExecutor& aJobs) {
        bool ran = false;
        EXPECT_TRUE(runner.call([&] { ran = aJobs.step(); }));
        return ran;
    }

    // Adds the download, lets its data file open (the first job of stepped
    // syncs) and serves it from one source until every byte is taken in.
    void fetchUntilCompleted(SteppedDiskExecutor* aSyncs, const TTHValue& aTTH,
                             const std::string& aBytes, const std::string& aName) {
        ASSERT_NE(nullptr, add(aTTH, aBytes.size(), aName));
        if (aSyncs) {
            ASSERT_TRUE(step(*aSyncs));
        }
        addSources(aTTH, {"src"});
        source = connectSource("src");
        ASSERT_TRUE(serve(*source, aTTH.toBase32(), aBytes, [&] {
            const Download* download = manager->getDownload(aTTH);
            return download && download->isCompleted();
        }));
    }

    // Runs the sync thread's jobs one at a time until the condition holds.
    template <class Condition>
    void stepUntil(SteppedDiskExecutor& aSyncs, Condition aCondition, const char* aNever) {
        for (int i = 0; !aCondition(); ++i) {
            ASSERT_LT(i, 20) << aNever;
            ASSERT_TRUE(step(aSyncs));
        }
    }

    void stepAll(SteppedDiskExecutor& aSyncs) {
        for (int i = 0; step(aSyncs); ++i)
            ASSERT_LT(i, 50) << "the jobs never end";
    }

    // Whether the queued download's file is on its way to its final name,
    // or has it.
    bool renameWaits(const TTHValue& aTTH) { return fileIs(aTTH, &VirtualFileManager::Moving); }
    bool renamed(const TTHValue& aTTH) { return fileIs(aTTH, &VirtualFileManager::Moved); }
    bool fileIs(const TTHValue& aTTH,
                bool (VirtualFileManager::*aState)(const _VirtualFileHandle*) const) {
        bool holds = false;
        runner.call([&] {
            const Download* download = manager->getDownload(aTTH);
            holds =
                download && (VirtualFileManager::instance()->*aState)(download->getFileHandle());
        });
        return holds;
    }

    // The share thread waits, and with it a whole-file check queued
    // meanwhile, until the test releases heldChecks (at the latest as it ends).
    void holdChecks() {
        ASSERT_TRUE(runner.call([&] {
            ShareManager::instance()->getPollerThread()->addTask(
                new FunctionTask([this] { heldChecks.pass(); }));
        }));
    }

    // Serves aBytes as aTTH from one source until the download is listed completed.
    void fetchUntilListedCompleted(const TTHValue& aTTH, const std::string& aBytes) {
        addSources(aTTH, {"src"});
        source = connectSource("src");
        ASSERT_TRUE(serve(*source, aTTH.toBase32(), aBytes,
                          [&] { return manager->getCompletedDownload(aTTH) != nullptr; }));
    }

    void TearDown() override {
        heldChecks.release();
        source.reset();
        DownloadManagerTest::TearDown();
    }

    ThreadGate heldChecks;

    std::unique_ptr<Peer> source;

    bool isShared(const TTHValue& aTTH, uint64_t aSize) {
        bool shared = false;
        runner.call([&] { shared = ShareManager::instance()->getFileSize(aTTH) == static_cast<int64_t>(aSize); });
        return shared;
    }
};

TEST_F(DownloadFinishTest, EveryStepOfTheEndLeavesTheFileFoundAtTheNextStart) {
    startShare();
    SteppedDiskExecutor* syncs = stepSyncs();
    const std::string bytes = content(300000, 5);
    const TTHValue hash = tthOf(bytes);
    ASSERT_NO_FATAL_FAILURE(fetchUntilCompleted(syncs, hash, bytes, "film.avi"));

    // Every byte is taken in; once the last sync has listed the whole file,
    // each job of the sync thread runs alone, and the disk is looked at
    // between two of them.
    ASSERT_NO_FATAL_FAILURE(stepUntil(
        *syncs,
        [&] {
            return onDisk(hash, "film.avi", bytes).listed == Ranges{{0, bytes.size()}};
        },
        "the whole file is never listed"));
    int steps = 0;
    int renamedAt = -1;
    for (;; ++steps) {
        const OnDisk seen = onDisk(hash, "film.avi", bytes);
        SCOPED_TRACE("after " + std::to_string(steps) + " jobs");
        EXPECT_TRUE(foundAtTheNextStart(seen, bytes.size()))
            << "part " << seen.partWhole << " final " << seen.finalWhole << " queued " << seen.queued
            << " unverified " << seen.unverified << " shared " << seen.shared << " listed "
            << seen.listed.size();
        if (renamedAt < 0 && seen.finalWhole)
            renamedAt = steps;
        if (!step(*syncs))
            break;
        ASSERT_LT(steps, 50) << "the jobs never end";
    }
    // The rename was one of the jobs, not a step the loop took on its own.
    EXPECT_GT(renamedAt, 0);
    ASSERT_TRUE(runner.call([&] {
        const DownloadInfo* done = manager->getCompletedDownload(hash);
        ASSERT_NE(nullptr, done);
        EXPECT_EQ("film.avi", done->getName());
        EXPECT_FALSE(manager->getDownload(hash));
    }));
    EXPECT_TRUE(isShared(hash, bytes.size()));
    const OnDisk end = onDisk(hash, "film.avi", bytes);
    EXPECT_TRUE(end.finalWhole);
    EXPECT_FALSE(end.queued);
    EXPECT_FALSE(end.unverified);
    EXPECT_FALSE(exists(VirtualFileSerializer::InfoFile(hash)));
}

// No inode or no room left, a folder turned read-only: the rename fails.
// The download is paused with the reason, keeps its complete ".part" and
// its listing, and "continue" finishes it without asking for a byte.
TEST_F(DownloadFinishTest, FinalRenameThatFailsKeepsEveryByteAndContinueFinishesWithoutFetching) {
    startShare();
    const std::string bytes = content(200000, 6);
    const TTHValue hash = tthOf(bytes);
    ASSERT_NE(nullptr, add(hash, bytes.size(), "clip.avi"));
    addSources(hash, {"src"});
    auto peer = connectSource("src");
    fail::arm(fail::RENAME, "/clip.avi", 1, ENOSPC);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(serve(*peer, hash.toBase32(), bytes, [&] {
        const Download* download = manager->getDownload(hash);
        return download && download->isError();
    }));
    const std::string said = testing::internal::GetCapturedStderr();
    fail::disarm();
    ASSERT_TRUE(fail::fired());
    const std::string why = std::string(DownloadManager::RENAME_ERROR) + ": " + file("clip.avi") + ": " +
                            Util::translateError(ENOSPC);
    ASSERT_TRUE(runner.call([&] {
        const Download* download = manager->getDownload(hash);
        ASSERT_NE(nullptr, download);
        EXPECT_EQ(Download::PRIORITY_PAUSE, download->Priority());
        EXPECT_EQ(why, manager->errorText(download));
        EXPECT_FALSE(manager->getCompletedDownload(hash));
    }));
    EXPECT_NE(std::string::npos, said.find("Download clip.avi paused: " + why)) << said;
    OnDisk seen = onDisk(hash, "clip.avi", bytes);
    EXPECT_TRUE(seen.partWhole);
    EXPECT_FALSE(exists(file("clip.avi")));
    EXPECT_EQ(seen.listed, (Ranges{{0, bytes.size()}}));

    ASSERT_TRUE(runner.call([&] { EXPECT_TRUE(manager->DownloadContinue(hash)); }));
    // Nothing is served from here on: only what is on disk can finish it.
    ASSERT_TRUE(runner.waitFor([&] { return manager->getCompletedDownload(hash) != nullptr; }));
    EXPECT_TRUE(runner.waitFor([&] { return ShareManager::instance()->getFileSize(hash) > 0; }));
    seen = onDisk(hash, "clip.avi", bytes);
    EXPECT_TRUE(seen.finalWhole);
    EXPECT_FALSE(exists(file("clip.avi.part")));
    EXPECT_FALSE(exists(VirtualFileSerializer::InfoFile(hash)));
}

// The rename is made but the sync of its folder fails (EIO): a crash of
// the machine could still undo the rename and bring back a whole ".part"
// that nothing lists. The end holds: the download stays queued with the
// error, its state file and the record of its name kept, not listed as
// finished nor shared. "Continue" syncs the folder again, never renames
// again; a sync that fails again holds it again.
TEST_F(DownloadFinishTest, AFolderSyncThatFailsAfterTheFinalRenameHoldsTheEnd) {
    startShare();
    const struct {
        const char* what;
        // Syncs of the folder that fail: at the end, then at each continue.
        int failures;
    } cases[] = {{"the sync after the rename fails", 1}, {"the continue's sync fails too", 2}};
    char salt = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = content(200000, ++salt);
        const TTHValue hash = tthOf(bytes);
        const std::string name = "synced" + std::to_string(salt) + ".avi";
        const std::string nick = "src" + std::to_string(salt);
        const std::string why = std::string("Unable to sync the folder of the finished file: ") +
                                file(name).substr(0, file(name).rfind('/')) + ": " +
                                Util::translateError(EIO);
        ASSERT_NE(nullptr, add(hash, bytes.size(), name));
        addSources(hash, {nick});
        auto peer = connectSource(nick);
        fail::arm(fail::FOLDER_FSYNC, home.downloads(), 1, EIO);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(serve(*peer, hash.toBase32(), bytes, [&] {
            const Download* download = manager->getDownload(hash);
            return (!download || !manager->errorText(download).empty()) &&
                   VirtualFileManager::instance()->DiskJobsInFlight() == 0;
        }));
        const std::string said = testing::internal::GetCapturedStderr();
        fail::disarm();
        ASSERT_TRUE(fail::fired());
        for (int failed = 1; failed <= c.failures; ++failed) {
            SCOPED_TRACE("after " + std::to_string(failed) + " failed syncs");
            ASSERT_TRUE(runner.call([&] {
                const Download* download = manager->getDownload(hash);
                ASSERT_NE(nullptr, download) << "the queue let go of a file whose rename may be lost";
                EXPECT_EQ(Download::PRIORITY_PAUSE, download->Priority());
                EXPECT_EQ(why, manager->errorText(download));
                EXPECT_FALSE(manager->getCompletedDownload(hash));
                const std::string rows = manager->GetDownloadListXML();
                EXPECT_NE(std::string::npos, rows.find("<Error>" + why + "</Error>")) << rows;
            }));
            const OnDisk seen = onDisk(hash, name, bytes);
            EXPECT_TRUE(seen.finalWhole);
            EXPECT_FALSE(exists(file(name + ".part")));
            EXPECT_TRUE(seen.queued);
            EXPECT_FALSE(seen.unverified);
            EXPECT_FALSE(seen.shared);
            EXPECT_EQ(seen.listed, (Ranges{{0, bytes.size()}}));
            EXPECT_EQ(name, readFile(recordOf(hash)));
            EXPECT_FALSE(isShared(hash, bytes.size()));
            if (failed < c.failures)
                fail::arm(fail::FOLDER_FSYNC, home.downloads(), 1, EIO);
            // A rename from here on is a rename again.
            bool renamedAgain = false;
            fail::beforeRename("/" + name, 1, [&] { renamedAgain = true; });
            ASSERT_TRUE(runner.call([&] { EXPECT_TRUE(manager->DownloadContinue(hash)); }));
            if (failed < c.failures) {
                ASSERT_TRUE(runner.waitFor([&] {
                    const Download* download = manager->getDownload(hash);
                    return fail::fired() && download && manager->errorText(download) == why &&
                           VirtualFileManager::instance()->DiskJobsInFlight() == 0;
                })) << "a continue whose sync failed was not held again";
            } else {
                ASSERT_TRUE(runner.waitFor([&] {
                    return manager->getCompletedDownload(hash) &&
                           ShareManager::instance()->getFileSize(hash) ==
                               static_cast<int64_t>(bytes.size()) &&
                           !lists(UnverifiedDownloadList::ListFile(), hash);
                })) << "one continue did not end it";
            }
            fail::disarm();
            EXPECT_FALSE(renamedAgain) << "continue renamed the file again";
        }
        EXPECT_NE(std::string::npos, said.find(why)) << said;
        ASSERT_TRUE(runner.call([&] {
            EXPECT_FALSE(manager->getDownload(hash));
            const DownloadInfo* done = manager->getCompletedDownload(hash);
            ASSERT_NE(nullptr, done);
            EXPECT_EQ(name, done->getName());
        }));
        EXPECT_TRUE(runner.waitFor([&] {
            return !lists(DownloadListSerializer::QueueFile(), hash) &&
                   !exists(VirtualFileSerializer::InfoFile(hash)) && !exists(recordOf(hash)) &&
                   lists(Util::getDataPath() + "share.xml", hash);
        })) << "the end did not let go of its entries";
        EXPECT_EQ(bytes, readFile(file(name)));
        EXPECT_FALSE(exists(file(FinalName::numbered(name, 1))));
    }
}

// Another program's file takes the name while the download runs, and the
// engine is asked to quit while the final rename waits for the disk: the
// stop drains the jobs after the manager's (StopSyncs), and the rename's
// outcome still reaches the lists, so the next start finds "film(1).avi".
TEST_F(DownloadFinishTest, AQuitWhileTheRenameWaitsStillListsTheNameTheFileGot) {
    SteppedDiskExecutor* syncs = stepSyncs();
    const std::string bytes = content(200000, 14);
    const TTHValue hash = tthOf(bytes);
    ASSERT_NO_FATAL_FAILURE(fetchUntilCompleted(syncs, hash, bytes, "film.avi"));
    const std::string theirs = "another program's film";
    chunk_test::writeFile(file("film.avi"), theirs);
    ASSERT_NO_FATAL_FAILURE(stepUntil(
        *syncs, [&] { return renameWaits(hash); }, "the final rename is never queued"));
    ASSERT_TRUE(runner.call([&] { manager->Stop(); }));
    ASSERT_NO_FATAL_FAILURE(stepAll(*syncs));
    EXPECT_EQ(theirs, readFile(file("film.avi")));
    EXPECT_EQ(bytes, readFile(file("film(1).avi")));
    const std::string unverifiedList = exists(UnverifiedDownloadList::ListFile())
                                           ? readFile(UnverifiedDownloadList::ListFile())
                                           : std::string();
    EXPECT_NE(std::string::npos, unverifiedList.find("name=\"film(1).avi\"")) << "listed nowhere";
    EXPECT_FALSE(lists(DownloadListSerializer::QueueFile(), hash));
}

// "unverified.xml" cannot be written as the end lists the renamed file:
// nothing after that step happens. The download stays queued (the queue
// file and the state file name it), paused with the error, and "continue"
// takes its end up again without a byte fetched.
TEST_F(DownloadFinishTest, AListThatCannotBeWrittenHoldsTheDownloadQueuedUntilContinue) {
    startShare();
    const std::string bytes = content(200000, 7);
    const TTHValue hash = tthOf(bytes);
    ASSERT_NE(nullptr, add(hash, bytes.size(), "show.avi"));
    addSources(hash, {"src"});
    auto peer = connectSource("src");
    fail::arm(fail::RENAME, "unverified.xml", 1, ENOSPC);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(serve(*peer, hash.toBase32(), bytes, [&] {
        const Download* download = manager->getDownload(hash);
        return fail::fired() && (!download || download->isError()) &&
               VirtualFileManager::instance()->DiskJobsInFlight() == 0;
    }));
    testing::internal::GetCapturedStderr();
    fail::disarm();
    // The path once: "Cannot write X: X: ..." read as two files.
    const std::string why =
        "Cannot write " + UnverifiedDownloadList::ListFile() + ": " + Util::translateError(ENOSPC);
    ASSERT_TRUE(runner.call([&] {
        const Download* download = manager->getDownload(hash);
        ASSERT_NE(nullptr, download) << "the queue let go of a file no list names";
        EXPECT_EQ(Download::PRIORITY_PAUSE, download->Priority());
        EXPECT_EQ(why, manager->errorText(download));
        EXPECT_FALSE(manager->getCompletedDownload(hash));
    }));
    OnDisk seen = onDisk(hash, "show.avi", bytes);
    EXPECT_TRUE(seen.finalWhole);
    EXPECT_TRUE(seen.queued);
    EXPECT_FALSE(seen.unverified);
    EXPECT_EQ(seen.listed, (Ranges{{0, bytes.size()}}));
    EXPECT_TRUE(foundAtTheNextStart(seen, bytes.size()));

    ASSERT_TRUE(runner.call([&] {
        EXPECT_TRUE(manager->DownloadContinue(hash));
        manager->takeSlots();
    }));
    ASSERT_TRUE(runner.waitFor([&] { return ShareManager::instance()->getFileSize(hash) > 0; }));
    ASSERT_TRUE(
        runner.waitFor([&] { return VirtualFileManager::instance()->DiskJobsInFlight() == 0; }));
    seen = onDisk(hash, "show.avi", bytes);
    EXPECT_TRUE(seen.finalWhole);
    EXPECT_FALSE(seen.queued);
    EXPECT_FALSE(seen.unverified);
    EXPECT_FALSE(exists(VirtualFileSerializer::InfoFile(hash)));
    EXPECT_FALSE(exists(file("show(1).avi")));
    ASSERT_TRUE(runner.call([&] {
        const DownloadInfo* done = manager->getCompletedDownload(hash);
        ASSERT_NE(nullptr, done);
        EXPECT_EQ("show.avi", done->getName());
    }));
}

// A play stream holds the file open. A delete while the final rename waits
// for the disk holds all the same: once the stream lets go, no file of the
// download is left, under either name.
TEST_F(DownloadFinishTest, ADeleteWhileTheFinalRenameWaitsLeavesNoFile) {
    SteppedDiskExecutor* syncs = stepSyncs();
    const std::string bytes = content(200000, 8);
    const TTHValue hash = tthOf(bytes);
    ASSERT_NO_FATAL_FAILURE(fetchUntilCompleted(syncs, hash, bytes, "film.avi"));
    _VirtualFileHandle* stream = nullptr;
    ASSERT_TRUE(runner.call([&] {
        stream = VirtualFileManager::instance()->Dup(manager->getDownload(hash)->getFileHandle());
    }));
    ASSERT_NO_FATAL_FAILURE(stepUntil(
        *syncs, [&] { return renameWaits(hash); }, "the final rename is never queued"));
    ASSERT_TRUE(runner.call([&] { manager->delDownload(hash); }));
    ASSERT_NO_FATAL_FAILURE(stepAll(*syncs));
    ASSERT_TRUE(runner.call([&] { VirtualFileManager::instance()->Close(stream); }));
    ASSERT_NO_FATAL_FAILURE(stepAll(*syncs));
    EXPECT_FALSE(exists(file("film.avi")));
    EXPECT_FALSE(exists(file("film.avi.part")));
    EXPECT_FALSE(exists(file("film(1).avi")));
    EXPECT_FALSE(lists(DownloadListSerializer::QueueFile(), hash));
    EXPECT_FALSE(lists(UnverifiedDownloadList::ListFile(), hash));
}

// The download is deleted once its file has its final name, while
// "unverified.xml" is being written, and the same file is queued again at
// once: that listing's outcome belongs to the deleted download, and must
// leave the new one queued, with nothing completed.
TEST_F(DownloadFinishTest, ADownloadQueuedAgainWhileTheDeletedOnesListingIsWrittenStaysQueued) {
    SteppedDiskExecutor* syncs = stepSyncs();
    const std::string bytes = content(200000, 15);
    const TTHValue hash = tthOf(bytes);
    ASSERT_NO_FATAL_FAILURE(fetchUntilCompleted(syncs, hash, bytes, "film.avi"));
    ASSERT_NO_FATAL_FAILURE(stepUntil(
        *syncs, [&] { return renamed(hash); }, "the file never gets its final name"));
    ASSERT_TRUE(runner.call([&] { manager->delDownload(hash); }));
    ASSERT_NE(nullptr, add(hash, bytes.size(), "film.avi"));
    ASSERT_NO_FATAL_FAILURE(stepAll(*syncs));
    ASSERT_TRUE(runner.call([&] {
        EXPECT_NE(nullptr, manager->getDownload(hash)) << "the new download left the queue";
        EXPECT_FALSE(manager->getCompletedDownload(hash));
    }));
    EXPECT_FALSE(exists(file("film.avi")));
    EXPECT_TRUE(lists(DownloadListSerializer::QueueFile(), hash));
    EXPECT_FALSE(lists(UnverifiedDownloadList::ListFile(), hash));
}

// A file found bad while a play stream holds it open comes back into the
// queue, paused with the mismatch, once the stream lets go.
TEST_F(DownloadFinishTest, AFileFoundBadWhileAStreamReadsItIsQueuedAgainOnceItCloses) {
    startShare();
    const std::string bytes = content(200000, 9);
    const TTHValue hash = tthOf(content(bytes.size(), 12));
    ASSERT_NE(nullptr, add(hash, bytes.size(), "bad.avi"));
    _VirtualFileHandle* stream = nullptr;
    ASSERT_TRUE(runner.call([&] {
        stream = VirtualFileManager::instance()->Dup(manager->getDownload(hash)->getFileHandle());
    }));
    // The check waits on the share thread until the file is listed done.
    ASSERT_NO_FATAL_FAILURE(holdChecks());
    ASSERT_NO_FATAL_FAILURE(fetchUntilListedCompleted(hash, bytes));
    heldChecks.release();
    ASSERT_TRUE(runner.waitFor([&] { return manager->getCompletedDownload(hash) == nullptr; }));
    ASSERT_TRUE(runner.call([&] {
        manager->takeSlots();
        EXPECT_FALSE(manager->getDownload(hash)) << "fetched over while the stream reads it";
    }));
    EXPECT_TRUE(exists(file("bad.avi")));
    ASSERT_TRUE(runner.call([&] {
        VirtualFileManager::instance()->Close(stream);
        manager->takeSlots();
    }));
    ASSERT_TRUE(runner.call([&] {
        const Download* again = manager->getDownload(hash);
        ASSERT_NE(nullptr, again) << "the bad file is queued nowhere";
        EXPECT_EQ("bad.avi", again->getName());
        EXPECT_EQ(Download::PRIORITY_PAUSE, again->Priority());
        EXPECT_EQ(VerifyDownloadTask::MISMATCH_ERROR, manager->errorText(again));
    }));
    EXPECT_TRUE(
        runner.waitFor([&] { return exists(file("bad.avi.part")) && !exists(file("bad.avi")); }));
    EXPECT_TRUE(runner.waitFor([&] { return !lists(UnverifiedDownloadList::ListFile(), hash); }));
}

// While the whole-file check of a bad file waits, the user moves the
// engine's file away and saves their own under its name. After "TTH
// mismatch" their file is exactly as they saved it, and the download comes
// back beside it under a free name, paused with the mismatch.
TEST_F(DownloadFinishTest, AFileFoundBadIsMovedBackOnlyWhenItIsTheOneTheEndPlaced) {
    startShare();
    const std::string bytes = content(200000, 17);
    const TTHValue hash = tthOf(content(bytes.size(), 18));
    ASSERT_NE(nullptr, add(hash, bytes.size(), "film.avi"));
    // The check waits on the share thread until the user has saved.
    ASSERT_NO_FATAL_FAILURE(holdChecks());
    ASSERT_NO_FATAL_FAILURE(fetchUntilListedCompleted(hash, bytes));
    const std::string mine = "the user's own film, saved while the check read";
    ASSERT_EQ(0, ::rename(file("film.avi").c_str(), file("moved away.avi").c_str()));
    chunk_test::writeFile(file("film.avi"), mine);
    heldChecks.release();
    ASSERT_TRUE(runner.waitFor([&] { return manager->getDownload(hash) != nullptr; }));
    ASSERT_TRUE(runner.call([&] {
        const Download* again = manager->getDownload(hash);
        EXPECT_EQ("film(1).avi", again->getName());
        EXPECT_EQ(Download::PRIORITY_PAUSE, again->Priority());
        EXPECT_EQ(VerifyDownloadTask::MISMATCH_ERROR, manager->errorText(again));
        EXPECT_FALSE(manager->getCompletedDownload(hash));
    }));
    EXPECT_TRUE(runner.waitFor([&] { return !lists(UnverifiedDownloadList::ListFile(), hash); }));
    EXPECT_TRUE(
        runner.waitFor([&] { return VirtualFileManager::instance()->DiskJobsInFlight() == 0; }));
    EXPECT_EQ(mine, readFile(file("film.avi")));
    EXPECT_FALSE(exists(file("film.avi.part"))) << "the user's file was taken for the download's";
    EXPECT_EQ(bytes, readFile(file("moved away.avi")));
}

// "share.xml" cannot be written as a finished download is shared: the
// file stays in "unverified.xml" (a start checks and shares it again) and
// in the queue's list, held with the error (also on stderr), until a save
// succeeds; "continue" tries again. A save that fails once is made again
// before the file leaves "unverified.xml".
TEST_F(DownloadFinishTest, AFileLeavesUnverifiedOnlyOnceAShareFileHoldingItIsWritten) {
    startShare();
    const std::string shareFile = Util::getDataPath() + "share.xml";
    const struct {
        const char* what;
        // Makes "share.xml" unwritable (true), or fails one save.
        bool folder;
    } cases[] = {{"share.xml is a folder", true}, {"one save fails", false}};
    char salt = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = content(150000, ++salt);
        const TTHValue hash = tthOf(bytes);
        const std::string name = std::string("held") + salt + ".avi";
        const std::string nick = std::string("src") + salt;
        std::filesystem::remove(shareFile);
        if (c.folder)
            std::filesystem::create_directories(shareFile);
        else
            fail::arm(fail::RENAME, "share.xml", 1, ENOSPC);
        ASSERT_NE(nullptr, add(hash, bytes.size(), name));
        addSources(hash, {nick});
        auto peer = connectSource(nick);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(serve(*peer, hash.toBase32(), bytes,
                          [&] { return manager->getCompletedDownload(hash) != nullptr; }));
        // Shared, and every job of the end (the share's save among them) back.
        ASSERT_TRUE(runner.waitFor([&] {
            return ShareManager::instance()->getFileSize(hash) > 0 &&
                   VirtualFileManager::instance()->DiskJobsInFlight() == 0;
        }));
        const std::string said = testing::internal::GetCapturedStderr();
        fail::disarm();
        EXPECT_TRUE(isShared(hash, bytes.size()));
        if (!c.folder) {
            EXPECT_TRUE(fail::fired());
            EXPECT_TRUE(lists(shareFile, hash));
            EXPECT_TRUE(runner.waitFor([&] { return !lists(UnverifiedDownloadList::ListFile(), hash); }));
            continue;
        }
        const std::string why = "Cannot write " + shareFile + ": " + Util::translateError(EISDIR);
        EXPECT_TRUE(lists(UnverifiedDownloadList::ListFile(), hash)) << "listed nowhere on disk";
        EXPECT_NE(std::string::npos, said.find(why)) << said;
        ASSERT_TRUE(runner.call([&] {
            const std::string row = manager->GetDownloadListXML();
            EXPECT_NE(std::string::npos, row.find("<Error>" + why + "</Error>")) << row;
        }));
        // The home can be written again.
        std::filesystem::remove(shareFile);
        ASSERT_TRUE(runner.call([&] { EXPECT_TRUE(manager->DownloadContinue(hash)); }));
        ASSERT_TRUE(runner.waitFor([&] { return !lists(UnverifiedDownloadList::ListFile(), hash); }));
        EXPECT_TRUE(lists(shareFile, hash));
        ASSERT_TRUE(runner.call([&] {
            EXPECT_EQ(std::string::npos, manager->GetDownloadListXML().find(hash.toBase32()));
            EXPECT_NE(nullptr, manager->getCompletedDownload(hash));
        }));
    }
}

// A finished file held in the queue's list by an unwritten "share.xml" is
// a row like any other: pause leaves it paused; delete takes away the row,
// its entry, the share's entry and the file the end placed, as a delete
// after the final rename does; taking it off the completed list leaves it
// noted in "unverified.xml" (a stop must not lose it) and held, and once
// the home can be written one continue shares it as any finished file.
TEST_F(DownloadFinishTest, EveryActionOnARowHeldByAnUnwrittenShareFileDoesWhatItDoesOnADownload) {
    startShare();
    const std::string shareFile = Util::getDataPath() + "share.xml";
    std::filesystem::remove(shareFile);
    std::filesystem::create_directories(shareFile);
    const std::string why = "Cannot write " + shareFile + ": " + Util::translateError(EISDIR);
    enum Action { PAUSE, DELETE, COMPLETED_DELETE };
    const struct {
        const char* what;
        Action action;
    } cases[] = {{"pause", PAUSE}, {"delete", DELETE}, {"taken off the completed list", COMPLETED_DELETE}};
    struct Held {
        TTHValue hash;
        std::string name;
        std::string bytes;
        Action action;
    };
    std::vector<Held> held;
    std::vector<std::unique_ptr<Peer>> peers;
    char salt = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = content(120000, ++salt);
        const TTHValue hash = tthOf(bytes);
        const std::string name = std::string("row") + salt + ".avi";
        const std::string nick = std::string("src") + salt;
        held.push_back({hash, name, bytes, c.action});
        ASSERT_NE(nullptr, add(hash, bytes.size(), name));
        addSources(hash, {nick});
        peers.push_back(connectSource(nick));
        const std::string row = "<TTH>" + hash.toBase32() + "</TTH>";
        testing::internal::CaptureStderr();
        ASSERT_TRUE(serve(*peers.back(), hash.toBase32(), bytes, [&] {
            const std::string rows = manager->GetDownloadListXML();
            return !manager->getDownload(hash) && rows.find(row) != std::string::npos &&
                   VirtualFileManager::instance()->DiskJobsInFlight() == 0;
        }));
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(runner.call([&] {
            EXPECT_NE(std::string::npos, manager->GetDownloadListXML().find("<Error>" + why + "</Error>"));
            switch (c.action) {
            case PAUSE:
                EXPECT_TRUE(manager->DownloadPause(hash)) << "a held row refused the pause";
                break;
            case DELETE:
                manager->delDownload(hash);
                break;
            case COMPLETED_DELETE:
                manager->delCompletedDownload(hash);
                break;
            }
        }));
        ASSERT_TRUE(
            runner.waitFor([&] { return VirtualFileManager::instance()->DiskJobsInFlight() == 0; }));
        bool listed = false;
        ASSERT_TRUE(runner.call([&] {
            listed = manager->GetDownloadListXML().find(row) != std::string::npos;
            if (c.action != PAUSE)
                EXPECT_FALSE(manager->getCompletedDownload(hash));
        }));
        if (c.action == DELETE) {
            EXPECT_FALSE(listed) << "the row stays";
            EXPECT_FALSE(lists(UnverifiedDownloadList::ListFile(), hash));
            EXPECT_FALSE(exists(file(name))) << "the file the end placed stays";
            EXPECT_FALSE(isShared(hash, bytes.size()));
            EXPECT_FALSE(exists(recordOf(hash)));
            EXPECT_FALSE(exists(VirtualFileSerializer::InfoFile(hash)));
            continue;
        }
        EXPECT_TRUE(listed) << "the held row went";
        EXPECT_TRUE(lists(UnverifiedDownloadList::ListFile(), hash))
            << "dropped from \"unverified.xml\" before a \"share.xml\" held it";
        EXPECT_EQ(bytes, readFile(file(name)));
    }
    // The home can be written again: one save lets go of every file held.
    std::filesystem::remove(shareFile);
    ASSERT_TRUE(runner.call([&] { manager->DownloadContinueAll(); }));
    for (const Held& file : held) {
        SCOPED_TRACE(file.name);
        if (file.action == DELETE) {
            EXPECT_FALSE(isShared(file.hash, file.bytes.size()));
            continue;
        }
        EXPECT_TRUE(runner.waitFor([&] {
            return !lists(UnverifiedDownloadList::ListFile(), file.hash) && lists(shareFile, file.hash);
        })) << "not shared once the home could be written";
        EXPECT_TRUE(isShared(file.hash, file.bytes.size()));
        ASSERT_TRUE(runner.call([&] {
            EXPECT_EQ(std::string::npos, manager->GetDownloadListXML().find(file.hash.toBase32()));
        }));
    }
    ASSERT_TRUE(runner.waitFor([&] { return VirtualFileManager::instance()->DiskJobsInFlight() == 0; }));
    for (const Held& file : held) {
        if (file.action == DELETE)
            EXPECT_FALSE(lists(shareFile, file.hash)) << "share.xml lists a deleted file";
    }
}

// Another program writes 4 KiB of other bytes into the finished ".part"
// after the finish checked it, just before the final rename (same size,
// later time): the tree hashed as the bytes arrived no longer vouches for
// the file, which is read whole, found bad and never shared.
TEST_F(DownloadFinishTest, AWriteBetweenTheFinishAndTheRenameIsCheckedWhole) {
    startShare();
    SteppedDiskExecutor* syncs = stepSyncs();
    const std::string bytes = content(300000, 21);
    const TTHValue hash = tthOf(bytes);
    ASSERT_NO_FATAL_FAILURE(fetchUntilCompleted(syncs, hash, bytes, "film.avi"));
    ASSERT_NO_FATAL_FAILURE(stepUntil(
        *syncs, [&] { return renameWaits(hash); }, "the final rename is never queued"));
    ASSERT_TRUE(fileClockPast(file("film.avi.part")));
    const uint64_t readsBefore = VerifyDownloadTask::wholeFileHashes();
    fail::beforeRename("/film.avi", 1, [&] {
        File part(file("film.avi.part"), File::RW, File::OPEN);
        part.setPos(8192);
        part.write(std::string(4096, 'x'));
    });
    ASSERT_NO_FATAL_FAILURE(stepAll(*syncs));
    fail::disarm();
    // The mismatch moves the file back to its ".part" (a sync job) before
    // the download is queued again: the jobs are stepped as they come.
    ASSERT_TRUE(runner.waitFor([&] {
        while (syncs->step()) {
        }
        const Download* again = manager->getDownload(hash);
        return again && manager->errorText(again) == VerifyDownloadTask::MISMATCH_ERROR;
    })) << "the changed file was not found bad";
    ASSERT_NO_FATAL_FAILURE(stepAll(*syncs));
    EXPECT_EQ(readsBefore + 1, VerifyDownloadTask::wholeFileHashes());
    EXPECT_FALSE(isShared(hash, bytes.size()));
    EXPECT_FALSE(lists(Util::getDataPath() + "share.xml", hash));
    ASSERT_TRUE(runner.call([&] { EXPECT_FALSE(manager->getCompletedDownload(hash)); }));
}

} // namespace

namespace {

// What a stop between the end's steps left on disk, as the next start finds
// it: the queue file still lists the download.
struct LeftOnDisk {
    const char* name;
    // The final file: the download's bytes, other bytes, nothing, empty
    // (another program's), or empty and recorded as the engine's own
    // reservation of the name.
    enum { RIGHT, WRONG, NONE, EMPTY, RESERVED } finalFile;
    bool partFile;   // the complete ".part"
    bool stateFile;  // listing the whole file
    // What becomes of it: checked and shared under this name without a
    // byte fetched; or, when null, the final file left alone and the
    // download queued anew under "film(1).avi".
    const char* sharedAs;
    // "unverified.xml" lists the final file, and the record of its name is
    // there: a stop before the queue let go of it.
    bool listed = false;
};

void PrintTo(const LeftOnDisk& aCase, std::ostream* aOut) {
    *aOut << aCase.name;
}

class DownloadRestartAfterTheEndTest : public DownloadFinishTest,
                                       public ::testing::WithParamInterface<LeftOnDisk> {
protected:
    void SetUp() override {
        const LeftOnDisk& left = GetParam();
        bytes = content(150000, 9);
        hash = tthOf(bytes);
        if (left.finalFile == LeftOnDisk::RIGHT)
            chunk_test::writeFile(file("film.avi"), bytes);
        else if (left.finalFile == LeftOnDisk::WRONG)
            chunk_test::writeFile(file("film.avi"), content(bytes.size(), 10));
        else if (left.finalFile == LeftOnDisk::EMPTY || left.finalFile == LeftOnDisk::RESERVED)
            chunk_test::writeFile(file("film.avi"), "");
        if (left.partFile)
            chunk_test::writeFile(file("film.avi.part"), bytes);
        const std::string state = VirtualFileSerializer::InfoFile(hash);
        File::ensureDirectory(state);
        if (left.stateFile) {
            chunk_test::writeFile(state, VirtualFileSerializer::StateText(
                                             hash, bytes.size(), {{0, bytes.size()}}));
        }
        if (left.finalFile == LeftOnDisk::RESERVED) {
            File::Stamp reservation;
            ASSERT_TRUE(FileRecord::atName(file("film.avi"), reservation));
            chunk_test::writeFile(recordOf(hash), FinalName::recordText("film.avi", reservation));
        }
        const std::string queue = DownloadListSerializer::QueueFile();
        File::ensureDirectory(queue);
        if (left.listed) {
            chunk_test::writeFile(recordOf(hash), "film.avi");
            chunk_test::writeFile(UnverifiedDownloadList::ListFile(),
                                  SimpleXML::utf8Header + "<Unverified><Download tth=\"" +
                                      hash.toBase32() + "\" size=\"" + std::to_string(bytes.size()) +
                                      "\" path=\"" + home.downloads() +
                                      "\" name=\"film.avi\" time_sec=\"5\" time_usec=\"0\"/></Unverified>");
        }
        chunk_test::writeFile(queue, SimpleXML::utf8Header + "<Downloads><Download tth=\"" +
                                         hash.toBase32() + "\" size=\"" + std::to_string(bytes.size()) +
                                         "\" path=\"" + home.downloads() +
                                         "\" name=\"film.avi\" priority=\"low\" time_sec=\"5\" "
                                         "time_usec=\"0\"/></Downloads>");
        DownloadFinishTest::SetUp();
    }

    std::string bytes;
    TTHValue hash;
};

TEST_P(DownloadRestartAfterTheEndTest, NothingIsFetchedAgainAndNoOtherFileIsTouched) {
    const LeftOnDisk& left = GetParam();
    startShare();
    // The first tick finishes what was loaded, and checks what was found.
    ASSERT_TRUE(runner.call([&] { manager->takeSlots(); }));
    if (left.sharedAs) {
        const std::string name = left.sharedAs;
        ASSERT_TRUE(runner.waitFor([&] {
            return ShareManager::instance()->getFileSize(hash) == static_cast<int64_t>(bytes.size());
        }));
        ASSERT_TRUE(runner.call([&] {
            const DownloadInfo* done = manager->getCompletedDownload(hash);
            ASSERT_NE(nullptr, done);
            EXPECT_EQ(name, done->getName());
            EXPECT_FALSE(manager->getDownload(hash));
        }));
        EXPECT_EQ(bytes, readFile(file(name)));
        EXPECT_FALSE(exists(file("film.avi.part")));
        if (name == "film.avi")
            EXPECT_FALSE(exists(file("film(1).avi")));
        else
            EXPECT_EQ("", readFile(file("film.avi"))) << "another program's file was touched";
        EXPECT_TRUE(invited.empty()) << "a source was asked";
        EXPECT_TRUE(runner.waitFor([&] { return !lists(DownloadListSerializer::QueueFile(), hash); }));
        EXPECT_TRUE(runner.waitFor([&] { return !exists(VirtualFileSerializer::InfoFile(hash)); }))
            << "the whole-file state file stays";
        EXPECT_TRUE(runner.waitFor([&] { return !exists(recordOf(hash)); }))
            << "the record of the name stays";
        EXPECT_TRUE(runner.waitFor([&] { return !lists(UnverifiedDownloadList::ListFile(), hash); }));
        EXPECT_TRUE(lists(Util::getDataPath() + "share.xml", hash));
        return;
    }
    ASSERT_TRUE(runner.waitFor([&] { return manager->getDownload(hash) != nullptr; }));
    ASSERT_TRUE(runner.call([&] {
        const Download* again = manager->getDownload(hash);
        EXPECT_EQ("film(1).avi", again->getName());
        EXPECT_EQ(Download::PRIORITY_LOW, again->Priority());
        EXPECT_FALSE(manager->getCompletedDownload(hash));
        EXPECT_EQ(-1, ShareManager::instance()->getFileSize(hash));
    }));
    EXPECT_EQ(content(bytes.size(), 10), readFile(file("film.avi")));
    EXPECT_FALSE(exists(file("film.avi.part")));
    const std::string queue = readFile(DownloadListSerializer::QueueFile());
    EXPECT_NE(std::string::npos, queue.find("name=\"film(1).avi\"")) << queue;
    EXPECT_EQ(std::string::npos, queue.find("name=\"film.avi\"")) << queue;
}

const LeftOnDisk LEFT_ON_DISK[] = {
    {"renamed, lists not rewritten", LeftOnDisk::RIGHT, false, true, "film.avi"},
    {"renamed, lists not rewritten, state file gone", LeftOnDisk::RIGHT, false, false, "film.avi"},
    {"the engine's reservation left at the final name", LeftOnDisk::RESERVED, true, true,
     "film.avi"},
    {"another program's empty file at the final name", LeftOnDisk::EMPTY, true, true,
     "film(1).avi"},
    {"somebody else's file under the name", LeftOnDisk::WRONG, false, false, nullptr},
    {"listed unchecked, the queue not rewritten", LeftOnDisk::RIGHT, false, true, "film.avi", true},
};

INSTANTIATE_TEST_SUITE_P(Stops, DownloadRestartAfterTheEndTest, ::testing::ValuesIn(LEFT_ON_DISK));

// The rename gave another name than the queue entry's, and the engine
// stopped before the lists were rewritten. The name recorded before the
// rename finds the file, also when another program's file under the queued
// name has the very size of the download: it is checked and shared without
// a byte fetched, and any other file is left alone.
struct RecordedName {
    const char* what;
    std::string queued; // the queue entry's name
    std::string landed; // the name the rename gave, recorded
    // Another program's file under the queued name: none, a short one, or
    // one of the download's size.
    enum { NONE, SHORT, SAME_SIZE } theirs;
};

void PrintTo(const RecordedName& aCase, std::ostream* aOut) {
    *aOut << aCase.what;
}

class DownloadRestartUnderARecordedNameTest : public DownloadFinishTest,
                                              public ::testing::WithParamInterface<RecordedName> {
protected:
    void SetUp() override {
        const RecordedName& name = GetParam();
        bytes = content(150000, 13);
        hash = tthOf(bytes);
        if (name.theirs == RecordedName::SAME_SIZE)
            theirs = content(bytes.size(), 16);
        if (name.theirs != RecordedName::NONE)
            chunk_test::writeFile(file(name.queued), theirs);
        chunk_test::writeFile(file(name.landed), bytes);
        const std::string state = VirtualFileSerializer::InfoFile(hash);
        File::ensureDirectory(state);
        chunk_test::writeFile(
            state, VirtualFileSerializer::StateText(hash, bytes.size(), {{0, bytes.size()}}));
        chunk_test::writeFile(recordOf(hash), name.landed);
        chunk_test::writeFile(
            DownloadListSerializer::QueueFile(),
            SimpleXML::utf8Header + "<Downloads><Download tth=\"" + hash.toBase32() + "\" size=\"" +
                std::to_string(bytes.size()) + "\" path=\"" + home.downloads() + "\" name=\"" +
                name.queued +
                "\" priority=\"normal\" time_sec=\"5\" time_usec=\"0\"/></Downloads>");
        DownloadFinishTest::SetUp();
    }

    std::set<std::string> folder() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(home.downloads()))
            names.insert(entry.path().filename().string());
        return names;
    }

    std::string theirs = "another program's bytes";
    std::string bytes;
    TTHValue hash;
};

TEST_P(DownloadRestartUnderARecordedNameTest, TheFileIsFoundUnderTheNameItGot) {
    const RecordedName& name = GetParam();
    startShare();
    ASSERT_TRUE(runner.call([&] { manager->takeSlots(); }));
    ASSERT_TRUE(runner.waitFor([&] {
        return ShareManager::instance()->getFileSize(hash) == static_cast<int64_t>(bytes.size());
    }));
    ASSERT_TRUE(runner.call([&] {
        const DownloadInfo* done = manager->getCompletedDownload(hash);
        ASSERT_NE(nullptr, done);
        EXPECT_EQ(name.landed, done->getName());
        EXPECT_FALSE(manager->getDownload(hash));
    }));
    EXPECT_TRUE(invited.empty()) << "a source was asked";
    EXPECT_EQ(bytes, readFile(file(name.landed)));
    std::set<std::string> wanted{name.landed};
    if (name.theirs != RecordedName::NONE) {
        EXPECT_EQ(theirs, readFile(file(name.queued)));
        wanted.insert(name.queued);
    }
    EXPECT_EQ(wanted, folder());
    EXPECT_TRUE(runner.waitFor([&] {
        return !lists(DownloadListSerializer::QueueFile(), hash) &&
               !exists(VirtualFileSerializer::InfoFile(hash)) && !exists(recordOf(hash));
    }));
}

const RecordedName RECORDED_NAMES[] = {
    {"another program's file under the queued name", "film.avi", "film(1).avi",
     RecordedName::SHORT},
    {"another program's file of the same size under the queued name", "film.avi", "film(1).avi",
     RecordedName::SAME_SIZE},
    // An older engine's entry with a right-to-left override in its name:
    // the file got the name without it.
    {"a queued name that is not safe", "film\xE2\x80\xAE.avi", "film.avi", RecordedName::NONE},
};

INSTANTIATE_TEST_SUITE_P(Names, DownloadRestartUnderARecordedNameTest,
                         ::testing::ValuesIn(RECORDED_NAMES));

} // namespace

namespace {

// A start finds "unverified.xml" listing a finished file whose check was
// cut short, and the file at its name is bad. Only the file the end placed
// there, with the stamp the list keeps, goes back to its ".part" to be
// fetched over; anything else at the name stays exactly as it is, and the
// download is queued beside it.
struct FoundAtTheName {
    const char* what;
    enum {
        PLACED,       // the engine's file, as its end placed it
        ANOTHER_FILE, // the engine's moved away, another program's saved there
        WRITTEN,      // the engine's, written since (longer)
        NO_STAMP,     // the engine's, listed by an older engine (no stamp)
    } found;
};

void PrintTo(const FoundAtTheName& aCase, std::ostream* aOut) {
    *aOut << aCase.what;
}

class DownloadMismatchAtAStartTest : public DownloadFinishTest,
                                     public ::testing::WithParamInterface<FoundAtTheName> {
protected:
    void SetUp() override {
        const FoundAtTheName& found = GetParam();
        bad = content(150000, 19);
        hash = tthOf(content(bad.size(), 20));
        chunk_test::writeFile(file("film.avi"), bad);
        File::Stamp placed;
        ASSERT_TRUE(FileRecord::atName(file("film.avi"), placed));
        if (found.found == FoundAtTheName::ANOTHER_FILE) {
            ASSERT_EQ(0, ::rename(file("film.avi").c_str(), file("moved away.avi").c_str()));
            chunk_test::writeFile(file("film.avi"), theirs);
        } else if (found.found == FoundAtTheName::WRITTEN) {
            std::ofstream(file("film.avi"), std::ios::binary | std::ios::app) << "more";
        }
        atTheName = readFile(file("film.avi"));
        std::string stamp;
        if (found.found != FoundAtTheName::NO_STAMP) {
            stamp = " device=\"" + std::to_string(placed.device) + "\" inode=\"" +
                    std::to_string(placed.inode) + "\" mtime_ns=\"" +
                    std::to_string(placed.modifiedNanoseconds) + "\" ctime_ns=\"" +
                    std::to_string(placed.changedNanoseconds) + "\"";
        }
        const std::string list = UnverifiedDownloadList::ListFile();
        File::ensureDirectory(list);
        chunk_test::writeFile(
            list, SimpleXML::utf8Header + "<Unverified><Download tth=\"" + hash.toBase32() +
                      "\" size=\"" + std::to_string(bad.size()) + "\" path=\"" + home.downloads() +
                      "\" name=\"film.avi\" time_sec=\"5\" time_usec=\"0\"" + stamp +
                      "/></Unverified>");
        DownloadFinishTest::SetUp();
    }

    const std::string theirs = "another program's film";
    std::string bad;
    std::string atTheName;
    TTHValue hash;
};

TEST_P(DownloadMismatchAtAStartTest, OnlyTheFileTheEndPlacedGoesBackToItsPart) {
    const bool placed = GetParam().found == FoundAtTheName::PLACED;
    startShare();
    ASSERT_TRUE(runner.call([&] { manager->takeSlots(); }));
    ASSERT_TRUE(runner.waitFor([&] { return manager->getDownload(hash) != nullptr; }));
    EXPECT_TRUE(
        runner.waitFor([&] { return VirtualFileManager::instance()->DiskJobsInFlight() == 0; }));
    ASSERT_TRUE(runner.call([&] {
        const Download* again = manager->getDownload(hash);
        EXPECT_EQ(placed ? "film.avi" : "film(1).avi", again->getName());
        EXPECT_EQ(Download::PRIORITY_PAUSE, again->Priority());
        EXPECT_EQ(VerifyDownloadTask::MISMATCH_ERROR, manager->errorText(again));
        EXPECT_FALSE(manager->getCompletedDownload(hash));
    }));
    EXPECT_TRUE(runner.waitFor([&] { return !lists(UnverifiedDownloadList::ListFile(), hash); }));
    if (placed) {
        EXPECT_FALSE(exists(file("film.avi")));
        EXPECT_EQ(bad, readFile(file("film.avi.part")));
        return;
    }
    EXPECT_EQ(atTheName, readFile(file("film.avi")));
    EXPECT_FALSE(exists(file("film.avi.part"))) << "a file not the end's went back to the .part";
}

const FoundAtTheName FOUND_AT_THE_NAME[] = {
    {"the engine's file, as its end placed it", FoundAtTheName::PLACED},
    {"another program's file saved at the name", FoundAtTheName::ANOTHER_FILE},
    {"the engine's file, written since", FoundAtTheName::WRITTEN},
    {"a list of an older engine, without a stamp", FoundAtTheName::NO_STAMP},
};

INSTANTIATE_TEST_SUITE_P(Found, DownloadMismatchAtAStartTest,
                         ::testing::ValuesIn(FOUND_AT_THE_NAME));


// A start finds "unverified.xml" listing a finished file that is not at
// its name. Gone with its folder's disk (the folder missing, or an empty
// mount point or another disk where the file's disk was, told by its
// lasting identity whatever the device numbers), nothing is known of its
// bytes: it is held with the folder's text, still listed, and shared by
// "continue" once the disk is back. Deleted from a folder that is there on
// its disk, also one back under another device number, it is fetched again
// as before.
struct MissingAtAStart {
    const char* what;
    bool folderThere;
    bool sameDevice;
    // The identity the list names for the file's disk.
    enum Volume { NONE_LISTED, ITS_FOLDERS, ANOTHER } volume;
    bool held;
};

void PrintTo(const MissingAtAStart& aCase, std::ostream* aOut) {
    *aOut << aCase.what;
}

class DownloadMissingAtAStartTest : public DownloadFinishTest,
                                    public ::testing::WithParamInterface<MissingAtAStart> {
protected:
    void SetUp() override {
        folder = home.downloads() + "disk/";
        std::filesystem::create_directories(folder);
        struct stat status;
        ASSERT_EQ(0, ::stat(folder.c_str(), &status));
        const uint64_t device = static_cast<uint64_t>(status.st_dev) + (GetParam().sameDevice ? 0 : 1);
        File::Stamp folderRecord;
        ASSERT_TRUE(FileRecord::ofFolder(folder, folderRecord));
        std::string volume;
        if (GetParam().volume == MissingAtAStart::ITS_FOLDERS)
            volume = " volume=\"" + (folderRecord.volume.empty() ? "none" : folderRecord.volume) + "\"";
        if (GetParam().volume == MissingAtAStart::ANOTHER)
            volume = " volume=\"0123456789abcdef0123456789abcdef\"";
        if (!GetParam().folderThere)
            std::filesystem::remove(folder);
        const std::string list = UnverifiedDownloadList::ListFile();
        File::ensureDirectory(list);
        chunk_test::writeFile(
            list, SimpleXML::utf8Header + "<Unverified><Download tth=\"" + hash.toBase32() +
                      "\" size=\"" + std::to_string(good.size()) + "\" path=\"" + folder +
                      "\" name=\"film.avi\" time_sec=\"5\" time_usec=\"0\"" + volume + " device=\"" +
                      std::to_string(device) + "\" inode=\"7\" mtime_ns=\"1\" ctime_ns=\"1\"/></Unverified>");
        DownloadFinishTest::SetUp();
    }

    const std::string good = content(150000, 23);
    const TTHValue hash = tthOf(good);
    std::string folder;
};

TEST_P(DownloadMissingAtAStartTest, AFileGoneWithItsFoldersDiskIsHeldNotFetchedAgain) {
    startShare();
    const std::string away =
        "The download folder is not available: " + folder.substr(0, folder.size() - 1);
    if (!GetParam().held) {
        ASSERT_TRUE(runner.waitFor([&] { return manager->getDownload(hash) != nullptr; }));
        ASSERT_TRUE(runner.call([&] {
            EXPECT_EQ(std::string::npos, manager->GetDownloadListXML().find(away));
        }));
        return;
    }
    ASSERT_TRUE(runner.waitFor([&] {
        return manager->GetDownloadListXML().find("<Error>" + away + "</Error>") != std::string::npos;
    }));
    ASSERT_TRUE(runner.call([&] {
        EXPECT_FALSE(manager->getDownload(hash)) << "fetched again while its disk is away";
        EXPECT_FALSE(manager->getCompletedDownload(hash));
    }));
    EXPECT_TRUE(lists(UnverifiedDownloadList::ListFile(), hash));
    EXPECT_FALSE(exists(folder + "film.avi"));

    // The disk is back.
    std::filesystem::create_directories(folder);
    chunk_test::writeFile(folder + "film.avi", good);
    ASSERT_TRUE(runner.call([&] { EXPECT_TRUE(manager->DownloadContinue(hash)); }));
    ASSERT_TRUE(runner.waitFor([&] { return !lists(UnverifiedDownloadList::ListFile(), hash); }));
    EXPECT_TRUE(isShared(hash, good.size()));
    ASSERT_TRUE(runner.call([&] {
        EXPECT_FALSE(manager->getDownload(hash));
        EXPECT_NE(nullptr, manager->getCompletedDownload(hash));
    }));
}

const MissingAtAStart MISSING_AT_A_START[] = {
    {"the folder missing", false, true, MissingAtAStart::NONE_LISTED, true},
    {"an empty folder on another disk", true, false, MissingAtAStart::ANOTHER, true},
    {"another disk at the same device number", true, true, MissingAtAStart::ANOTHER, true},
    {"deleted from its folder, its disk back under another device number", true, false,
     MissingAtAStart::ITS_FOLDERS, false},
    {"deleted from its folder, on its device, in an older list", true, true,
     MissingAtAStart::NONE_LISTED, false},
};

INSTANTIATE_TEST_SUITE_P(Missing, DownloadMissingAtAStartTest,
                         ::testing::ValuesIn(MISSING_AT_A_START));

// Such a held row is a row like any other while its disk is away: pause
// answers (it stays paused), and delete takes the row and its entry away
// at once, not only once the disk is back; the file the disk brings back
// later is left as it is (nothing the end placed is known to be there).
class DownloadHeldAwayTest : public DownloadMissingAtAStartTest {};

TEST_P(DownloadHeldAwayTest, TheHeldRowAnswersPauseAndDeleteWhileItsDiskIsAway) {
    startShare();
    const std::string away =
        "The download folder is not available: " + folder.substr(0, folder.size() - 1);
    ASSERT_TRUE(runner.waitFor([&] {
        return manager->GetDownloadListXML().find("<Error>" + away + "</Error>") != std::string::npos;
    }));
    ASSERT_TRUE(runner.call([&] {
        EXPECT_TRUE(manager->DownloadPause(hash)) << "the held row refused the pause";
        EXPECT_NE(std::string::npos, manager->GetDownloadListXML().find(away));
        manager->delDownload(hash);
    }));
    ASSERT_TRUE(runner.waitFor([&] {
        return manager->GetDownloadListXML().find(hash.toBase32()) == std::string::npos;
    })) << "the row stays while its disk is away";
    EXPECT_TRUE(runner.waitFor([&] { return !lists(UnverifiedDownloadList::ListFile(), hash); }));
    // The disk is back: its file is nobody's download now.
    std::filesystem::create_directories(folder);
    chunk_test::writeFile(folder + "film.avi", good);
    ASSERT_TRUE(runner.call([&] {
        manager->DownloadContinueAll();
        manager->takeSlots();
        EXPECT_FALSE(manager->getDownload(hash));
        EXPECT_FALSE(manager->getCompletedDownload(hash));
        EXPECT_EQ(std::string::npos, manager->GetDownloadListXML().find(hash.toBase32()));
    }));
    EXPECT_EQ(good, readFile(folder + "film.avi"));
}

INSTANTIATE_TEST_SUITE_P(Held, DownloadHeldAwayTest,
                         ::testing::Values(MISSING_AT_A_START[0], MISSING_AT_A_START[1]));

} // namespace

namespace {

// The download is deleted once its file has its final name, before the
// lists name it, and just before that the user moved the engine's file
// away and saved their own under the name (or did so while the rename
// waited, with a play stream holding the file): the delete removes only
// the file the end placed, never what is at the name now.
class DownloadDeleteAfterTheRenameTest : public DownloadFinishTest,
                                         public ::testing::WithParamInterface<bool> {};

TEST_P(DownloadDeleteAfterTheRenameTest, RemovesOnlyTheFileTheEndPlaced) {
    const bool whileTheRenameWaits = GetParam();
    SteppedDiskExecutor* syncs = stepSyncs();
    const std::string bytes = content(200000, 22);
    const TTHValue hash = tthOf(bytes);
    ASSERT_NO_FATAL_FAILURE(fetchUntilCompleted(syncs, hash, bytes, "film.avi"));
    _VirtualFileHandle* stream = nullptr;
    if (whileTheRenameWaits) {
        ASSERT_TRUE(runner.call([&] {
            stream = VirtualFileManager::instance()->Dup(manager->getDownload(hash)->getFileHandle());
        }));
        ASSERT_NO_FATAL_FAILURE(stepUntil(
            *syncs, [&] { return renameWaits(hash); }, "the final rename is never queued"));
        ASSERT_TRUE(runner.call([&] { manager->delDownload(hash); }));
        // The rename, and nothing after it.
        ASSERT_TRUE(step(*syncs));
    } else {
        ASSERT_NO_FATAL_FAILURE(stepUntil(
            *syncs, [&] { return renamed(hash); }, "the file never gets its final name"));
    }
    ASSERT_TRUE(exists(file("film.avi")));
    const std::string mine = "the user's own film, saved at the name";
    ASSERT_EQ(0, ::rename(file("film.avi").c_str(), file("moved away.avi").c_str()));
    chunk_test::writeFile(file("film.avi"), mine);
    if (!whileTheRenameWaits) {
        ASSERT_TRUE(runner.call([&] { manager->delDownload(hash); }));
    }
    ASSERT_NO_FATAL_FAILURE(stepAll(*syncs));
    if (stream) {
        ASSERT_TRUE(runner.call([&] { VirtualFileManager::instance()->Close(stream); }));
        ASSERT_NO_FATAL_FAILURE(stepAll(*syncs));
    }
    EXPECT_EQ(mine, readFile(file("film.avi"))) << "the user's file was removed";
    EXPECT_EQ(bytes, readFile(file("moved away.avi")));
}

INSTANTIATE_TEST_SUITE_P(When, DownloadDeleteAfterTheRenameTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& aInfo) {
                             return aInfo.param ? std::string("WhileTheRenameWaits")
                                                : std::string("AfterTheRename");
                         });

} // namespace
