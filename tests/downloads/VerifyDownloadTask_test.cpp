#include "downloads/VerifyDownloadTask.h"

#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "File.h"
#include "Util.h"
#include "netcore/Poller.h"
#include "share/ShareManager.h"
#include "share/ShareTestSupport.h"
#include "support/FileClock.h"
#include "support/LoopRunner.h"
#include "support/OpenFileProbe.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

using namespace sharetest;

namespace {

struct Seen {
    std::thread::id runThread;
    std::thread::id callbackThread;
    std::vector<VerifyDownloadTask::Result> results;
    // Runs on the share thread each time a hash has read the file's last
    // byte (1 = the first hash); another program's step.
    std::function<void(int)> afterHashRead;
    int hashesRead = 0;
};

// Notes the thread the hash runs on; otherwise the task as the download
// side uses it.
class ObservedVerifyTask : public VerifyDownloadTask {
public:
    ObservedVerifyTask(Poller* main, Poller* share, Seen& aSeen)
        : VerifyDownloadTask(main, share), seen(aSeen) {}

protected:
    void run() override {
        seen.runThread = std::this_thread::get_id();
        VerifyDownloadTask::run();
    }
    void hashRead() override {
        ++seen.hashesRead;
        if (seen.afterHashRead)
            seen.afterHashRead(seen.hashesRead);
    }

private:
    Seen& seen;
};

// A share manager with its own HOME and share thread, and the engine loop
// on a thread of its own; the test reaches the loop through runner.
class VerifyDownloadTaskTest : public ::testing::Test {
protected:
    VerifyDownloadTaskTest() : homeEnv("HOME", homeDir.path()) {
        Util::initialize();
        share = ShareManager::instance();
        runner.start();
        EXPECT_TRUE(runner.call([this] { share->Start(&mainLoop); }));
    }

    ~VerifyDownloadTaskTest() override {
        runner.call([this] { share->Stop(); });
        runner.stop();
        ShareManager::deleteInstance();
    }

    // Starts a verification of `file` for `expected` on the loop thread and
    // waits for its outcome.
    VerifyDownloadTask::Result verify(const std::string& name, const std::string& file,
                                      const TTHValue& expected, uint64_t size) {
        EXPECT_TRUE(runner.call([&] {
            auto* task = new ObservedVerifyTask(&mainLoop, share->getPollerThread(), seen);
            task->setTTH(expected);
            task->setSize(size);
            task->setName(name);
            task->setPath(Path(file, Path::TYPE_FILE));
            task->setFinishedCallback([this](const VerifyDownloadTask::Result& result) {
                seen.callbackThread = std::this_thread::get_id();
                seen.results.push_back(result);
            });
            task->Execute();
        }));
        EXPECT_TRUE(runner.waitFor([this] { return seen.results.size() == 1; }));
        VerifyDownloadTask::Result result;
        runner.call([&] {
            if (!seen.results.empty())
                result = seen.results.back();
            seen.results.clear();
        });
        return result;
    }

    int64_t sharedSizeOf(const TTHValue& tth) {
        int64_t size = -2;
        runner.call([&] { size = share->getFileSize(tth); });
        return size;
    }

    TempDir homeDir;
    ScopedEnv homeEnv;
    TempDir downloads;
    Poller mainLoop;
    LoopRunner runner{mainLoop};
    ShareManager* share = nullptr;
    Seen seen;
};

TEST_F(VerifyDownloadTaskTest, IntactFileIsHashedOnTheShareThreadAndSharedOnTheLoop) {
    const std::string file = downloads.path() + "film.avi";
    writeFile(file, pseudoRandomBytes(300000, 7));
    const TTHValue tth(rhashTTH(file));
    ASSERT_TRUE(tth.Valid());
    EXPECT_EQ(sharedSizeOf(tth), -1);

    const VerifyDownloadTask::Result result = verify("film.avi", file, tth, 300000);
    EXPECT_EQ(result.outcome, VerifyDownloadTask::VERIFIED);
    EXPECT_TRUE(result.shared);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.tth, tth);
    EXPECT_EQ(result.name, "film.avi");
    EXPECT_EQ(sharedSizeOf(tth), 300000);

    EXPECT_EQ(seen.callbackThread, runner.loopThreadId());
    EXPECT_NE(seen.runThread, runner.loopThreadId());
    EXPECT_NE(seen.runThread, std::this_thread::get_id());
    EXPECT_NE(seen.runThread, std::thread::id());
}

TEST_F(VerifyDownloadTaskTest, ExpectedTTHInLowerCaseStillMatches) {
    const std::string file = downloads.path() + "song.mp3";
    writeFile(file, pseudoRandomBytes(5000, 3));
    const std::string upper = rhashTTH(file);
    std::string lower = upper;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(verify("song.mp3", file, TTHValue(lower), 5000).outcome,
              VerifyDownloadTask::VERIFIED);
}

// Neither a corrupt file nor a lost one may pass as a finished download:
// each outcome tells the download side what to show.
TEST_F(VerifyDownloadTaskTest, CorruptOrUnreadableFilesAreReportedAndNotShared) {
    const std::string good = downloads.path() + "good.bin";
    const std::string corrupt = downloads.path() + "corrupt.bin";
    const std::string folder = downloads.path() + "folder.bin";
    writeFile(good, pseudoRandomBytes(70000, 1));
    std::string bytes = pseudoRandomBytes(70000, 1);
    bytes[40000] ^= 0x01;
    writeFile(corrupt, bytes);
    makeDirs(folder);
    const TTHValue expected(rhashTTH(good));
    const TTHValue corruptTTH(rhashTTH(corrupt));
    ASSERT_NE(expected, corruptTTH);

    const struct {
        const char* what;
        std::string path;
        VerifyDownloadTask::Outcome outcome;
    } cases[] = {
        {"one flipped bit", corrupt, VerifyDownloadTask::MISMATCH},
        {"file gone (rename failed)", downloads.path() + "missing.bin",
         VerifyDownloadTask::UNREADABLE},
        {"a folder in its place", folder, VerifyDownloadTask::UNREADABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const VerifyDownloadTask::Result result = verify("x.bin", c.path, expected, 70000);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_FALSE(result.shared);
        EXPECT_FALSE(result.error.empty());
        if (c.outcome == VerifyDownloadTask::MISMATCH) {
            EXPECT_EQ(result.error, VerifyDownloadTask::MISMATCH_ERROR);
            EXPECT_EQ(result.actualTTH, corruptTTH);
        }
        EXPECT_EQ(sharedSizeOf(expected), -1);
        EXPECT_EQ(sharedSizeOf(corruptTTH), -1);
    }
}

// Another program writes into the file while the check reads it (bytes
// already read, same size): that hash says nothing of the file as it is.
// The file is hashed again; one that changes under every hash is taken
// for bad. A file is shared only on a hash during which it kept its
// stamp, and with that stamp.
TEST_F(VerifyDownloadTaskTest, AFileWrittenWhileItIsHashedIsNeverSharedOnThatHash) {
    const std::string bytes = pseudoRandomBytes(200000, 5);
    const std::string path = downloads.path() + "film.avi";
    writeFile(path, bytes);
    const TTHValue tth(rhashTTH(path));
    // After the tick of the last write: see fileClockPast.
    const auto overwrite = [&](const std::string& aWith) {
        ASSERT_TRUE(fileClockPast(path));
        File file(path, File::RW, File::OPEN);
        file.setPos(4096);
        file.write(aWith);
    };
    // Bytes put back with the modification time they had: the change time
    // still moves.
    const auto putBack = [&] {
        struct stat before;
        ASSERT_EQ(0, ::stat(path.c_str(), &before));
        overwrite(std::string(4096, 'x'));
        overwrite(bytes.substr(4096, 4096));
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
    };
    const struct {
        const char* what;
        std::function<void(int)> step;
        VerifyDownloadTask::Outcome outcome;
        int hashes;
    } cases[] = {
        {"written over during the first hash", [&](int n) { if (n == 1) overwrite(std::string(4096, 'x')); },
         VerifyDownloadTask::MISMATCH, 2},
        {"written and put back during the first hash", [&](int n) { if (n == 1) putBack(); },
         VerifyDownloadTask::VERIFIED, 2},
        {"written during every hash",
         [&](int n) { overwrite(std::string(4096, static_cast<char>('a' + n))); },
         VerifyDownloadTask::MISMATCH, VerifyDownloadTask::HASH_ROUNDS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path, bytes);
        seen.hashesRead = 0;
        seen.afterHashRead = c.step;
        const VerifyDownloadTask::Result result = verify("film.avi", path, tth, bytes.size());
        seen.afterHashRead = nullptr;
        EXPECT_EQ(c.outcome, result.outcome);
        EXPECT_EQ(c.hashes, seen.hashesRead);
        if (c.outcome == VerifyDownloadTask::VERIFIED) {
            File::Stamp now;
            ASSERT_TRUE(File::stampOf(path, now));
            EXPECT_TRUE(result.stamp == now) << "shared with a stamp the hash did not vouch for";
            EXPECT_EQ(static_cast<int64_t>(bytes.size()), sharedSizeOf(tth));
            runner.call([&] { share->Del("film.avi"); });
            continue;
        }
        EXPECT_FALSE(result.shared);
        EXPECT_EQ(VerifyDownloadTask::MISMATCH_ERROR, result.error);
        EXPECT_EQ(-1, sharedSizeOf(tth));
    }
}

// The root hashed as a download's bytes arrived decides on the loop thread,
// without reading the file, only for the file its last sync left and only
// for a match; anything else (another root, a file written since, another
// file in its place, none at all) leaves the whole-file check to decide.
TEST_F(VerifyDownloadTaskTest, ArrivedRootSharesTheFileOnlyWhenItStillStandsForIt) {
    const std::string bytes = pseudoRandomBytes(90000, 9);
    const std::string probe = downloads.path() + "probe.bin";
    writeFile(probe, bytes);
    const TTHValue tth(rhashTTH(probe));
    std::string lower = tth.toBase32();
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string otherBytes = bytes;
    otherBytes[1] ^= 0x01;
    writeFile(probe, otherBytes);
    const TTHValue otherRoot(rhashTTH(probe));

    struct Case {
        const char* what;
        TTHValue root;
        // What happens to the file after its stamp was taken.
        std::function<void(const std::string&)> meanwhile;
        bool decided;
    };
    const auto nothing = [](const std::string&) {};
    const Case cases[] = {
        {"the file as written", tth, nothing, true},
        {"the root in lower case", TTHValue(lower), nothing, true},
        {"the root of other bytes", otherRoot, nothing, false},
        {"no root", TTHValue(), nothing, false},
        {"written since, same size",
         tth,
         [&](const std::string& path) {
             writeFile(path, otherBytes);
             // A write in the same tick of the file system's clock keeps
             // the time: this one is plainly later.
             const timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 100, 0}};
             ::utimensat(AT_FDCWD, path.c_str(), later, 0);
         },
         false},
        {"written since, its modification time put back",
         tth,
         [&](const std::string& path) {
             struct stat before;
             ASSERT_EQ(::stat(path.c_str(), &before), 0);
             // The change time comes from the file system's coarse clock: the
             // write must fall into a later tick of it to move it.
             const auto ticks = [](const timespec& aTime) {
                 return static_cast<int64_t>(aTime.tv_sec) * 1000000000 + aTime.tv_nsec;
             };
             timespec now{};
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             do {
                 ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
             } while (ticks(now) <= ticks(before.st_ctim) && std::chrono::steady_clock::now() < deadline);
             writeFile(path, otherBytes);
             const timespec restored[2] = {{0, UTIME_OMIT}, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), restored, 0), 0);
         },
         false},
        {"another file in its place",
         tth,
         [&](const std::string& path) {
             const std::string copy = path + ".copy";
             writeFile(copy, bytes);
             ::rename(copy.c_str(), path.c_str());
         },
         false},
        {"gone", tth, [](const std::string& path) { ::unlink(path.c_str()); }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "arrived" + std::to_string(++n) + ".bin";
        const std::string file = downloads.path() + name;
        writeFile(file, bytes);
        File::Stamp written;
        ASSERT_TRUE(File::stampOf(file, written));
        c.meanwhile(file);
        bool decided = false;
        VerifyDownloadTask::Result result;
        ASSERT_TRUE(runner.call([&] {
            result.tth = tth;
            result.name = name;
            result.path = Path(file, Path::TYPE_FILE);
            result.size = bytes.size();
            decided = VerifyDownloadTask::checkArrived(result, c.root, written);
        }));
        EXPECT_EQ(c.decided, decided);
        EXPECT_EQ(c.decided, result.shared);
        EXPECT_EQ(c.decided ? 90000 : -1, sharedSizeOf(tth));
        if (c.decided) {
            EXPECT_EQ(VerifyDownloadTask::VERIFIED, result.outcome);
            runner.call([&] { share->Del(name); });
        }
    }
}

// The share thread stops while a finished file far too large to hash soon
// (64 GiB, sparse) is being checked: the check ends within a block and
// reports that it was stopped, which is neither a match nor a failure, so
// the download side neither shares the file nor takes it for bad.
TEST_F(VerifyDownloadTaskTest, StopOfTheShareThreadEndsTheHashAtOnceWithoutAVerdict) {
    const std::string file = downloads.path() + "huge.bin";
    ASSERT_TRUE(OpenFileProbe::makeSparseFile(file, int64_t(64) << 30));
    const TTHValue expected(std::string(TTHValue::TEXT_LENGTH, 'Q'));
    ASSERT_TRUE(runner.call([&] {
        auto* task = new VerifyDownloadTask(&mainLoop, share->getPollerThread());
        task->setTTH(expected);
        task->setSize(uint64_t(64) << 30);
        task->setName("huge.bin");
        task->setPath(Path(file, Path::TYPE_FILE));
        task->setStopFlag(share->stopFlag());
        task->setFinishedCallback(
            [this](const VerifyDownloadTask::Result& result) { seen.results.push_back(result); });
        task->Execute();
    }));
    ASSERT_TRUE(OpenFileProbe::waitForReading(::getpid(), file, std::chrono::seconds(30)));

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(runner.call([this] { share->Stop(); }, std::chrono::seconds(60)));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    ASSERT_TRUE(runner.waitFor([this] { return !seen.results.empty(); }));
    ASSERT_TRUE(runner.call([&] {
        ASSERT_EQ(1u, seen.results.size());
        const VerifyDownloadTask::Result& result = seen.results.front();
        EXPECT_EQ(VerifyDownloadTask::STOPPED, result.outcome);
        EXPECT_EQ("", result.error);
        EXPECT_FALSE(result.shared);
        EXPECT_EQ(-1, share->getFileSize(expected));
    }));
    EXPECT_EQ(-1, OpenFileProbe::readPosition(::getpid(), file));
}

} // namespace
