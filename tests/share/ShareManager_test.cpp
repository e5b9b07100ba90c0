#include "share/ShareManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Util.h"
#include "netcore/ClientBase.h"
#include "netcore/ClientManager.h"
#include "netcore/Poller.h"
#include "search/Search.h"
#include "share/ShareSizeListener.h"
#include "share/ShareTestSupport.h"
#include "support/FunctionTask.h"
#include "support/LoopRunner.h"
#include "support/OpenFileProbe.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

using namespace sharetest;

namespace {

int ownNiceValue() {
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

// Stands in for the hub client: registered under its name and listening for
// the share size.
class ListeningHub : public ClientBase, public ShareSizeListener {
public:
    ListeningHub() : ClientBase(ShareManager::HUB_CLIENT_NAME) {}
    void Start() override {}
    void Stop() override {}
    void setShareSize(uint64_t size) override {
        announced = size;
        ++calls;
    }
    std::atomic<uint64_t> announced{0};
    std::atomic<int> calls{0};
};

// A manager with its own HOME (so its own "share.xml") and an engine loop
// running on a thread of its own; every manager call that belongs to the
// engine loop thread goes through runner.call.
class ShareManagerTest : public testing::Test {
protected:
    ShareManagerTest()
        : home(homeDir.path().substr(0, homeDir.path().size() - 1)), homeEnv("HOME", home) {
        Util::initialize();
        // An engine run earlier in this process leaves its manager behind,
        // with the share file of that run's home.
        ShareManager::deleteInstance();
        manager = ShareManager::instance();
        runner.start();
    }

    ~ShareManagerTest() override {
        runner.stop();
        manager->Stop();
        ShareManager::deleteInstance();
    }

    void start() {
        ASSERT_TRUE(runner.call([&] { manager->Start(&mainLoop); }));
    }

    std::string disk(const std::string& relative) const { return dataDir.path() + relative; }
    Path folder(const std::string& relative) const { return Path(disk(relative), Path::TYPE_DIR); }

    uint64_t sharedSize(const std::string& name) {
        const auto shares = manager->List();
        auto it = shares.find(name);
        return it == shares.end() ? 0 : it->second.size();
    }

    TempDir homeDir;
    std::string home;
    ScopedEnv homeEnv;
    TempDir dataDir;
    Poller mainLoop;
    LoopRunner runner{mainLoop};
    ShareManager* manager = nullptr;
};

TEST_F(ShareManagerTest, RootAddedWhileRunningIsScannedOnTheShareThread) {
    writeFile(disk("r/a.txt"), "aaaa");
    writeFile(disk("r/sub/b.txt"), "bb");
    EXPECT_EQ(nullptr, manager->getPollerThread());
    start();
    ASSERT_NE(nullptr, manager->getPollerThread());
    ASSERT_TRUE(manager->Add("R", folder("r")));
    // No hub client is registered: the share size goes nowhere, harmlessly.
    EXPECT_TRUE(runner.waitFor([&] { return sharedSize("R") == 6; }));
    EXPECT_EQ(1u, manager->Find("b.txt", Search::TYPE_ANY).size());
    EXPECT_NE(std::string::npos, manager->getFilelist().find("Name=\"b.txt\""));
    EXPECT_FALSE(manager->getFilelistBZ2().empty());
    // Written after the size is counted, on another thread.
    EXPECT_TRUE(runner.waitFor([&] { return File::exists(home + "/.config/talvorn/share.xml"); }));
}

TEST_F(ShareManagerTest, OnlyTheShareThreadRunsAtLowerPriority) {
    const int testThreadBefore = ownNiceValue();
    int loopBefore = 0;
    ASSERT_TRUE(runner.call([&] { loopBefore = ownNiceValue(); }));
    start();

    std::promise<int> shareThreadNice;
    manager->getPollerThread()->addTask(new FunctionTask([&] { shareThreadNice.set_value(ownNiceValue()); }));
    auto niceValue = shareThreadNice.get_future();
    ASSERT_EQ(std::future_status::ready, niceValue.wait_for(std::chrono::seconds(10)));
    EXPECT_GE(niceValue.get(), std::max(1, loopBefore));

    int loopAfter = 0;
    ASSERT_TRUE(runner.call([&] { loopAfter = ownNiceValue(); }));
    EXPECT_EQ(loopBefore, loopAfter);
    EXPECT_EQ(testThreadBefore, ownNiceValue());
}

TEST_F(ShareManagerTest, ShareSizeGoesToTheHubClientOnceASecond) {
    writeFile(disk("r/a.bin"), std::string(1234, 'x'));
    ListeningHub hub;
    ClientManager* clients = ClientManager::instance();
    ASSERT_TRUE(runner.call([&] {
        clients->setPoller(&mainLoop);
        clients->RegisterClient(&hub);
    }));
    start();
    ASSERT_TRUE(manager->Add("R", folder("r")));
    EXPECT_TRUE(runner.waitFor([&] { return hub.announced == 1234; }));
    ASSERT_TRUE(runner.call([&] {
        clients->UnRegisterClient(&hub);
        clients->setPoller(nullptr);
    }));
}

TEST_F(ShareManagerTest, RescanIntervalFollowsTheInjectedClock) {
    writeFile(disk("r/song.mp3"), "one");
    setMtime(disk("r/song.mp3"), 1000);
    std::atomic<int64_t> now{5000};
    std::atomic<int> ticks{0};
    manager->setClock([&] {
        ++ticks;
        return now.load();
    });
    start();
    ASSERT_TRUE(manager->Add("R", folder("r")));
    ASSERT_TRUE(runner.waitFor([&] { return sharedSize("R") == 3; }));

    writeFile(disk("r/song.mp3"), "three");
    setMtime(disk("r/song.mp3"), 2000);
    const int seen = ticks;
    now = 5000 + ShareTree::RESCAN_INTERVAL;
    ASSERT_TRUE(runner.waitFor([&] { return ticks >= seen + 2; }));
    EXPECT_EQ(3u, sharedSize("R"));

    now = 5001 + ShareTree::RESCAN_INTERVAL;
    EXPECT_TRUE(runner.waitFor([&] { return sharedSize("R") == 5; }));
    EXPECT_EQ(rhashTTH(disk("r/song.mp3")), manager->Find("song", Search::TYPE_AUDIO).at(0).tth.toBase32());
}

TEST_F(ShareManagerTest, FileSizeAndHandleByTTH) {
    writeFile(disk("r/movie.avi"), std::string(4321, 'm'));
    start();
    ASSERT_TRUE(manager->Add("R", folder("r")));
    ASSERT_TRUE(runner.waitFor([&] { return sharedSize("R") == 4321; }));
    const TTHValue tth(rhashTTH(disk("r/movie.avi")));
    const TTHValue unknown("MNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRS");

    EXPECT_EQ(4321, manager->getFileSize(tth));
    EXPECT_EQ(-1, manager->getFileSize(unknown));
    EXPECT_EQ(nullptr, manager->getFileHandle(unknown));
    // Deleted since the last rescan: answered as not shared.
    ASSERT_EQ(0, ::unlink(disk("r/movie.avi").c_str()));
    EXPECT_EQ(nullptr, manager->getFileHandle(tth));
}

TEST_F(ShareManagerTest, GetListOfFilesReportsWhyAPathCannotBeListed) {
    writeFile(disk("dir/one.txt"), "1");
    makeDirs(disk("dir/sub/"));
    struct Case {
        Path path;
        ShareManager::Error error;
        size_t entries;
    };
    const Case cases[] = {
        {folder("dir"), ShareManager::ERROR_NONE, 2},
        {Path(disk("dir"), Path::TYPE_FILE), ShareManager::ERROR_NONE, 2},
        {folder("missing"), ShareManager::ERROR_NOT_FOUND, 0},
        {Path(disk("dir/one.txt"), Path::TYPE_FILE), ShareManager::ERROR_NOT_DIRECTORY, 0},
    };
    for (const Case& c : cases) {
        ShareManager::Error error = ShareManager::ERROR_FORBIDDEN;
        const auto entries = manager->GetListOfFiles(c.path, error);
        EXPECT_EQ(c.error, error) << c.path.nativePath();
        EXPECT_EQ(c.entries, entries.size()) << c.path.nativePath();
    }
    ShareManager::Error error;
    for (const Path& entry : manager->GetListOfFiles(folder("dir"), error)) {
        if (entry.baseName() == "sub")
            EXPECT_EQ(Path::TYPE_DIR, entry.type());
        else
            EXPECT_EQ(disk("dir/one.txt"), entry.nativePath());
    }
}

// Searches, look-ups and file lists from the engine loop and from another
// thread while the share thread scans; then Stop in the middle of a scan.
// Run it in the sanitizer build too.
TEST_F(ShareManagerTest, QueriesDuringAScanAndStopInTheMiddle) {
    const int files = 600;
    for (int i = 0; i < files; ++i)
        writeFile(disk("r/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt"), "x");
    for (int i = 0; i < files; ++i)
        writeFile(disk("more/g" + std::to_string(i) + ".txt"), std::string(1000, 'y'));
    start();
    ASSERT_TRUE(manager->Add("R", folder("r")));

    std::atomic<bool> done{false};
    std::thread querier([&] {
        while (!done) {
            for (const auto& hit : manager->Find("f1", Search::TYPE_ANY))
                manager->getFileSize(hit.tth);
            manager->List();
            manager->getFilelist();
        }
    });
    bool scanned = false;
    for (int round = 0; round < 1000 && !scanned; ++round) {
        ASSERT_TRUE(runner.call([&] {
            manager->Find("d3", Search::TYPE_FOLDER);
            manager->getFilelistBZ2();
            scanned = sharedSize("R") == static_cast<uint64_t>(files);
        }));
    }
    // A scan beside the querier can take long in the sanitizer build on a
    // loaded machine.
    EXPECT_TRUE(runner.waitFor([&] { return sharedSize("R") == static_cast<uint64_t>(files); },
                               std::chrono::seconds(120)));
    ASSERT_TRUE(manager->Add("More", folder("more")));
    ASSERT_TRUE(runner.waitFor([&] { return sharedSize("More") > 0; }, std::chrono::seconds(120)));
    done = true;
    querier.join();

    runner.stop();
    manager->Stop();
    EXPECT_EQ(nullptr, manager->getPollerThread());
    // Whatever the stopped scan found is on disk.
    const uint64_t found = sharedSize("More");
    ShareManager::deleteInstance();
    manager = ShareManager::instance();
    EXPECT_EQ(found, sharedSize("More"));
    EXPECT_EQ(static_cast<uint64_t>(files), sharedSize("R"));
}

// A stop while a file far too large to hash soon (64 GiB, sparse) is being
// hashed ends at once, as the engine's stop at SIGTERM needs; the file is not
// recorded in "share.xml", and the next start (a new manager reading that
// file, as a new engine run does) hashes it again from its start.
TEST_F(ShareManagerTest, StopDuringAHashEndsAtOnceAndTheNextStartHashesTheFileAgain) {
    writeFile(disk("r/small.txt"), "abc");
    const std::string huge = disk("r/huge.bin");
    ASSERT_TRUE(OpenFileProbe::makeSparseFile(huge, int64_t(64) << 30));
    const std::string shareXml = home + "/.config/talvorn/share.xml";
    start();
    ASSERT_TRUE(manager->Add("R", folder("r")));

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_TRUE(OpenFileProbe::waitForReading(::getpid(), huge, std::chrono::seconds(30)));
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(runner.call([&] { manager->Stop(); }, std::chrono::seconds(30)));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
        EXPECT_EQ(-1, OpenFileProbe::readPosition(::getpid(), huge));
        const std::string saved = readFile(shareXml);
        EXPECT_NE(std::string::npos, saved.find("name=\"R\"")) << saved;
        EXPECT_EQ(std::string::npos, saved.find("huge.bin")) << saved;
        EXPECT_EQ(0u, manager->Find("huge", Search::TYPE_ANY).size());

        ShareManager::deleteInstance();
        manager = ShareManager::instance();
        start();
    }
}

TEST_F(ShareManagerTest, StopWithoutStartAndStartTwiceAreHarmless) {
    manager->Stop();
    start();
    Poller* shareLoop = manager->getPollerThread();
    start();
    EXPECT_EQ(shareLoop, manager->getPollerThread());
}

} // namespace
