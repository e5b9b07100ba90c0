// "/settings", "/settings/list", "/settings/set" and "/settings/del" over
// real HTTP on 127.0.0.1, against a running engine and its conf.xml.

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Settings.h"
#include "Util.h"
#include "clients/dc/DCClient.h"
#include "clients/http/HTTPApiTestSupport.h"
#include "clients/udp/UDPClient.h"
#include "netcore/Poller.h"
#include "support/CallOnLoop.h"
#include "support/FailingSyscalls.h"
#include "support/HeldDiskExecutor.h"
#include "support/ThreadGate.h"
#include "virtualfile/DiskJobPool.h"
#include "virtualfile/DiskJobThread.h"
#include "virtualfile/VirtualFileManager.h"

namespace http_test {
namespace {

using engine_test::Fd;
using Children = std::vector<std::pair<std::string, std::string>>;

class HTTPSettingsTest : public HTTPApiTest {
protected:
    std::string shown(const std::string& apiName) {
        const Answer answer = get(withToken("/settings/del?name=" + apiName));
        EXPECT_EQ(statusOf(answer), 200) << apiName;
        const Children values = children(answer.body);
        return values.size() == 1 && values[0].first == apiName ? values[0].second : "<missing>";
    }

    // Replaces conf.xml with a marker, to see whether the engine writes it.
    void markConf() {
        std::ofstream(file("conf.xml"), std::ios::binary | std::ios::trunc) << "marker";
    }

    // Engine state read from the test thread: the listener moves only in
    // answer to a request whose answer the test has already read.
    static uint16_t tcpPortInUse() {
        auto* dc = dynamic_cast<DCClient*>(ClientManager::instance()->getClient(DCClient::NAME));
        return dc ? dc->getTCPPort() : 0;
    }

    static uint16_t udpPortInUse() {
        auto* udp = dynamic_cast<UDPClient*>(ClientManager::instance()->getClient(UDPClient::NAME));
        return udp ? udp->getUDPPort() : 0;
    }

    static bool acceptsConnections(uint16_t tcpPort) {
        Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr = engine_test::loopback(tcpPort);
        return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }

    // 0 when the UDP port on 127.0.0.1 can be bound, else the errno.
    static int udpBindError(uint16_t udpPort) {
        Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in addr = engine_test::loopback(udpPort);
        return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : errno;
    }
};

TEST_F(HTTPSettingsTest, ListShowsTheSevenSettingsInOrderWithTheirCurrentValues) {
    const Children expected = {{"DownloadDirectory", file("incoming/")},
                               {"TCPPort", "0"},
                               {"UDPPort", "0"},
                               {"DownloadSlots", "30"},
                               {"UploadSlots", "30"},
                               {"DownloadSpeedLimit", "0"},
                               {"UploadSpeedLimit", "0"}};
    for (const char* target : {"/settings", "/settings/list", "//settings/list/"}) {
        const Answer answer = get(withToken(target));
        EXPECT_EQ(statusOf(answer), 200) << target;
        EXPECT_EQ(answer.header("Content-Type"), "application/xml");
        EXPECT_EQ(answer.body.compare(0, SimpleXML::utf8Header.size(), SimpleXML::utf8Header), 0);
        EXPECT_EQ(children(answer.body), expected) << target;
    }
}

TEST_F(HTTPSettingsTest, SetStoresSavesAndShowsTheValueAndItSurvivesARestart) {
    struct SetCase {
        const char* name;
        std::string query; // URI-encoded
        std::string shown;
        const char* confTag;
    };
    // The engine makes the download folder when it starts again: it stays
    // inside the test's own folder.
    const SetCase cases[] = {
        {"DownloadDirectory", file("some%5Cdl"), file("some/dl/"), "DownloadDirectory"},
        {"DownloadSlots", "5", "5", "DownloadSlots"},
        {"UploadSlots", "0", "1", "UploadSlots"}, // at least one upload slot
        {"DownloadSpeedLimit", "5000000000", "5000000000", "DownloadSpeed"},
        {"UploadSpeedLimit", "007", "7", "UploadSpeed"},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status(std::string("/settings/set?name=") + c.name + "&value=" + c.query), 200);
        EXPECT_EQ(shown(c.name), c.shown);
        EXPECT_EQ(storedSetting(c.confTag), c.shown);
    }

    runner.reset();
    Singleton<Settings>::deleteInstance();
    runner = std::make_unique<engine_test::EngineRunner>(
        std::vector<std::string>{"-c", file("conf.xml")});
    runner->startExec();
    const engine_test::EngineRunner::Published seen = runner->waitRunning();
    ASSERT_TRUE(seen.running);
    port = seen.port;
    token = seen.token;
    for (const SetCase& c : cases)
        EXPECT_EQ(shown(c.name), c.shown) << c.name << " after the restart";
}

TEST_F(HTTPSettingsTest, NumbersAreReadStrictlyAndARefusedValueChangesNothing) {
    struct StrictCase {
        const char* name;
        const char* value; // URI-encoded
    };
    const StrictCase refused[] = {
        {"UploadSlots", "1e3"},
        {"UploadSlots", "12abc"},
        {"UploadSlots", "%205"},
        {"UploadSlots", "5%20"},
        {"UploadSlots", "%2B5"},
        {"UploadSlots", "5.0"},
        {"UploadSlots", "0x10"},
        {"UploadSlots", "-1"},
        {"UploadSlots", "2147483648"},
        {"DownloadSlots", "99999999999"},
        {"DownloadSpeedLimit", "-5"},
        {"DownloadSpeedLimit", "9223372036854775808"},
        {"UploadSpeedLimit", "1e9"},
        {"TCPPort", "65536"},
        {"TCPPort", "-1"},
        {"TCPPort", "80x"},
        {"UDPPort", "70000"},
        {"UDPPort", "1e3"},
        {"DownloadDirectory", "a%00b"},
        // A folder must be absolute: anything else would be taken from the
        // root.
        {"DownloadDirectory", "relative%2Fdir"},
        {"DownloadDirectory", "~%2FDownloads"},
        {"DownloadDirectory", "."},
        {"DownloadDirectory", "%2Ftmp%00%2F..%2Fetc"},
        {"UploadSlots", ""},
    };
    const std::string before = confText();
    const std::string listBefore = get(withToken("/settings")).body;
    for (const StrictCase& c : refused) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        EXPECT_EQ(status(std::string("/settings/set?name=") + c.name + "&value=" + c.value), 400);
    }
    EXPECT_EQ(confText(), before);
    EXPECT_EQ(get(withToken("/settings")).body, listBefore);

    EXPECT_EQ(status("/settings/set?name=DownloadDirectory&value=" + file("a/./b/..//c")), 200);
    EXPECT_EQ(storedSetting("DownloadDirectory"), file("a/c/"));
    EXPECT_EQ(status("/settings/set?name=DownloadSpeedLimit&value=9223372036854775807"), 200);
    EXPECT_EQ(storedSetting("DownloadSpeed"), "9223372036854775807");
    EXPECT_EQ(status("/settings/set?name=DownloadSlots&value=2147483647"), 200);
    EXPECT_EQ(storedSetting("DownloadSlots"), "2147483647");
}

// Paths that name no folder downloads can be written to. Each fails for
// root as well (the tests run as root, to whom permission bits say little):
// a file, a path under a file, folders of pseudo file systems where
// nothing can be made, and paths through them that lead to writable
// folders depending on which process follows them (the working folder;
// through the root, a folder `unmade` that must not be made).
std::vector<std::string> unusableFolders(const std::string& aFile, const std::string& unmade) {
    return {aFile, aFile + "/", aFile + "/sub/", "/etc/passwd", "/proc/self/", "/proc/sys/",
            "/sys/kernel/", "/proc/self/cwd/", "/proc/self/cwd/unmade-in-the-working-folder/",
            "/proc/self/root" + unmade};
}

TEST_F(HTTPSettingsTest, ADownloadFolderThatCannotBeWrittenIs400AndChangesNothing) {
    std::ofstream(file("plain"), std::ios::binary) << "a file";
    const std::string before = confText();
    const std::string shownBefore = shown("DownloadDirectory");
    for (const std::string& folder : unusableFolders(file("plain"), file("unmade/"))) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(status("/settings/set?name=DownloadDirectory&value=" + folder), 400);
        EXPECT_EQ(shown("DownloadDirectory"), shownBefore);
    }
    EXPECT_EQ(confText(), before);
    struct stat left;
    EXPECT_NE(::stat(file("unmade").c_str(), &left), 0) << "a refused folder was made";
    EXPECT_NE(::stat("unmade-in-the-working-folder", &left), 0) << "a refused folder was made";

    // A folder that does not exist yet is made, with its parents.
    EXPECT_EQ(status("/settings/set?name=DownloadDirectory&value=" + file("new/deeper")), 200);
    struct stat made;
    ASSERT_EQ(::stat(file("new/deeper").c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(storedSetting("DownloadDirectory"), file("new/deeper/"));
}

// A stored folder that is no usable one is read as if unset: the engine
// says so on standard error and runs on the default.
TEST_F(HTTPSettingsTest, AStoredDownloadFolderThatCannotBeWrittenIsReportedAndTheDefaultUsed) {
    std::ofstream(file("plain"), std::ios::binary) << "a file";
    std::vector<std::string> stored = unusableFolders(file("plain"), file("unmade/"));
    stored.push_back("relative/dir/");
    const std::string defaultFolder = Util::getConfigPath() + "Downloads/";
    for (const std::string& folder : stored) {
        SCOPED_TRACE(folder);
        runner.reset();
        Singleton<Settings>::deleteInstance();
        std::vector<engine_test::SettingValue> values = settings();
        for (engine_test::SettingValue& value : values)
            if (value.tag == "DownloadDirectory")
                value.value = folder;
        engine_test::writeSettingsFile(file("conf.xml"), values);
        ::testing::internal::CaptureStderr();
        runner = std::make_unique<engine_test::EngineRunner>(
            std::vector<std::string>{"-c", file("conf.xml")});
        runner->startExec();
        const engine_test::EngineRunner::Published seen = runner->waitRunning();
        const std::string printed = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(seen.running);
        port = seen.port;
        token = seen.token;
        EXPECT_EQ(shown("DownloadDirectory"), defaultFolder);
        const std::string normalized = folder.back() == '/' ? folder : folder + "/";
        EXPECT_NE(printed.find("DownloadDirectory \"" + normalized + "\" is not usable ("),
                  std::string::npos)
            << printed;
        EXPECT_NE(printed.find("; \"" + defaultFolder + "\" is used instead.\n"), std::string::npos)
            << printed;
    }
}

TEST_F(HTTPSettingsTest, UnknownOrIncompleteRequestsAre400AndWriteNothing) {
    const std::string before = confText();
    for (const char* target :
         {"/settings/set?name=HubHost&value=example.org", "/settings/set?name=tcpport&value=5",
          "/settings/set?name=UploadSlots", "/settings/set?value=5", "/settings/set",
          "/settings/set?name=UploadSlots&value=&x=1", "/settings/del?name=HubHost",
          "/settings/del"})
        EXPECT_EQ(status(target), 400) << target;
    EXPECT_EQ(confText(), before);
}

TEST_F(HTTPSettingsTest, DelShowsOneSettingAndLeavesItAlone) {
    ASSERT_EQ(status("/settings/set?name=DownloadSlots&value=4"), 200);
    const std::string before = confText();
    for (const auto& expected : Children{{"UDPPort", "0"}, {"DownloadSlots", "4"}}) {
        const Answer answer = get(withToken("/settings/del?name=" + expected.first));
        EXPECT_EQ(statusOf(answer), 200);
        SimpleXML xml;
        parse(answer.body, xml);
        EXPECT_EQ(xml.getChildName(), "Settings");
        EXPECT_EQ(children(answer.body), Children{expected});
    }
    EXPECT_EQ(confText(), before);
    EXPECT_EQ(shown("DownloadSlots"), "4");
}

TEST_F(HTTPSettingsTest, ATCPPortMovesTheListenerAndThePortInUseWritesNothing) {
    const uint16_t oldPort = tcpPortInUse();
    ASSERT_NE(oldPort, 0);
    const uint16_t wanted = engine_test::freePort();
    ASSERT_NE(wanted, 0);
    ASSERT_EQ(status("/settings/set?name=TCPPort&value=" + std::to_string(wanted)), 200);
    EXPECT_EQ(tcpPortInUse(), wanted);
    EXPECT_TRUE(acceptsConnections(wanted));
    EXPECT_FALSE(acceptsConnections(oldPort));
    EXPECT_EQ(storedSetting("TCPPort"), std::to_string(wanted));

    markConf();
    EXPECT_EQ(status("/settings/set?name=TCPPort&value=" + std::to_string(wanted)), 200);
    EXPECT_EQ(confText(), "marker");
}

// A taken port makes the socket fall back to a free one, which the engine
// then announces: that port is what is stored, shown and named in the
// answer, never the taken one.
TEST_F(HTTPSettingsTest, ATakenPortIsReplacedByTheFreePortTheSocketFellBackTo) {
    uint16_t takenTcp = 0;
    Fd tcpHolder(engine_test::listenOnLoopback(takenTcp));
    ASSERT_GE(tcpHolder.get(), 0);
    const uint16_t takenUdp = engine_test::freePort(SOCK_DGRAM);
    Fd udpHolder(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in udpAddr = engine_test::loopback(takenUdp);
    ASSERT_EQ(::bind(udpHolder.get(), reinterpret_cast<sockaddr*>(&udpAddr), sizeof(udpAddr)), 0);

    struct Case {
        const char* name;
        uint16_t taken;
        uint16_t (*inUse)();
    };
    const Case cases[] = {{"TCPPort", takenTcp, &tcpPortInUse}, {"UDPPort", takenUdp, &udpPortInUse}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = get(withToken(std::string("/settings/set?name=") + c.name + "&value=" +
                                            std::to_string(c.taken)));
        ASSERT_EQ(statusOf(answer), 200);
        const std::string inUse = std::to_string(c.inUse());
        EXPECT_NE(inUse, "0");
        EXPECT_NE(inUse, std::to_string(c.taken));
        EXPECT_EQ(children(answer.body), (Children{{c.name, inUse}}));
        EXPECT_EQ(storedSetting(c.name), inUse);
        EXPECT_EQ(shown(c.name), inUse);
    }
    EXPECT_TRUE(acceptsConnections(tcpPortInUse()));
}

TEST_F(HTTPSettingsTest, AUDPPortMovesTheSocketAndThePortInUseWritesNothing) {
    const uint16_t wanted = engine_test::freePort(SOCK_DGRAM);
    ASSERT_NE(wanted, 0);
    ASSERT_EQ(udpBindError(wanted), 0);
    ASSERT_EQ(status("/settings/set?name=UDPPort&value=" + std::to_string(wanted)), 200);
    EXPECT_EQ(udpBindError(wanted), EADDRINUSE);
    EXPECT_EQ(storedSetting("UDPPort"), std::to_string(wanted));

    markConf();
    EXPECT_EQ(status("/settings/set?name=UDPPort&value=" + std::to_string(wanted)), 200);
    EXPECT_EQ(confText(), "marker");
}

// The save runs on the sync thread; its failure still reaches the answer.
TEST_F(HTTPSettingsTest, AFailedSaveIs500AndTheValueStaysInEffect) {
    struct FailCase {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> undo;
    };
    const std::string tmp = file("conf.xml.tmp");
    // Both fail whoever runs the test: a folder where the temporary goes,
    // and a rename that the disk refuses.
    const FailCase cases[] = {
        {"a folder in the temporary's place", [&] { ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0); },
         [&] { ::rmdir(tmp.c_str()); }},
        {"the rename fails",
         [] { failing_syscalls::arm(failing_syscalls::RENAME, "conf.xml", 1, EIO); },
         [] { failing_syscalls::disarm(); }},
    };
    int32_t slots = 7;
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const std::string before = confText();
        const std::string value = std::to_string(slots++);
        EXPECT_EQ(status("/settings/set?name=DownloadSlots&value=" + value), 500);
        EXPECT_EQ(shown("DownloadSlots"), value);
        EXPECT_EQ(confText(), before);
        c.undo();
    }
    EXPECT_TRUE(failing_syscalls::fired());
}

// ---------------------------------------------------- held disk jobs

// Tells when the engine's stop starts waiting for the held jobs.
class WatchedSyncJobs : public HeldDiskExecutor {
public:
    WatchedSyncJobs(std::unique_ptr<DiskExecutor> aInner, std::shared_ptr<ThreadGate> aDrains)
        : HeldDiskExecutor(std::move(aInner)), drains(std::move(aDrains)) {}
    void drain() override {
        drains->pass();
        HeldDiskExecutor::drain();
    }

private:
    std::shared_ptr<ThreadGate> drains;
};

// The engine's sync thread wrapped so that the test can hold its jobs (the
// settings file's save, the download folder's probe) while the loop runs on.
class HTTPSettingsHeldDiskTest : public HTTPSettingsTest {
protected:
    void SetUp() override {
        HTTPSettingsTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(onEngineLoop([this] {
            Poller& loop = *client()->getPoller();
            DiskJobs& jobs = VirtualFileManager::instance()->Jobs();
            jobs.drain();
            drains->release(); // counted, never held
            auto syncs =
                std::make_unique<WatchedSyncJobs>(std::make_unique<DiskJobThread>(loop), drains);
            syncJobs = syncs.get();
            jobs.useExecutors(std::make_unique<DiskJobThread>(loop), std::move(syncs),
                              std::make_unique<DiskJobPool>(loop, 1));
        }));
    }

    void TearDown() override {
        // The engine's stop waits for every job.
        gate->release();
        HTTPSettingsTest::TearDown();
    }

    bool onEngineLoop(std::function<void()> fn) {
        return callOnLoop(*client()->getPoller(), std::move(fn), engine_test::WAIT_LIMIT);
    }

    // Sync jobs queued from now on wait at a new gate; the first of them
    // arrives there, the others queue behind it.
    void holdSyncJobs() {
        gate = std::make_shared<ThreadGate>();
        ASSERT_TRUE(onEngineLoop([this, held = gate] { syncJobs->holdAt(held); }));
    }

    // Every disk job has come back to the loop.
    bool jobsBack() {
        return engine_test::waitUntil([this] {
            size_t inFlight = 1;
            onEngineLoop([&] { inFlight = VirtualFileManager::instance()->DiskJobsInFlight(); });
            return inFlight == 0;
        });
    }

    size_t apiConnections() {
        size_t count = 0;
        onEngineLoop([&] { count = client()->connectionCount(); });
        return count;
    }

    HeldDiskExecutor* syncJobs = nullptr;
    std::shared_ptr<ThreadGate> gate = std::make_shared<ThreadGate>();
    std::shared_ptr<ThreadGate> drains = std::make_shared<ThreadGate>();
};

TEST_F(HTTPSettingsHeldDiskTest, WhileTheSaveIsHeldTheLoopAnswersAndTheSetWaitsForIt) {
    ASSERT_NO_FATAL_FAILURE(holdSyncJobs());
    RawClient setter(port);
    ASSERT_TRUE(setter.send(getRequest(withToken("/settings/set?name=DownloadSlots&value=9"))));
    ASSERT_TRUE(gate->waitArrived(1));

    // The loop goes on: other connections are answered, and the value is
    // in effect already.
    EXPECT_EQ(status("/status"), 200);
    EXPECT_EQ(shown("DownloadSlots"), "9");
    EXPECT_TRUE(setter.nothingReceived()) << "answered before its save came back";
    EXPECT_NE(storedSetting("DownloadSlots"), "9");

    gate->release();
    Answer answer;
    ASSERT_TRUE(setter.readAnswer(answer));
    EXPECT_EQ(statusOf(answer), 200);
    EXPECT_EQ(storedSetting("DownloadSlots"), "9");
}

// The dialog sends its settings one after another; pipelined on one
// connection, each is answered in turn with its own outcome, and a folder
// changes only once its probe said yes.
TEST_F(HTTPSettingsHeldDiskTest, PipelinedSetsAreAnsweredInOrderOnceTheirJobsAreBack) {
    std::ofstream(file("plain"), std::ios::binary) << "a file";
    const std::string folderBefore = shown("DownloadDirectory");
    struct PipelinedSet {
        std::string query;
        int status;
    };
    const PipelinedSet sets[] = {
        {"name=DownloadDirectory&value=" + file("plain"), 400}, // refused by the probe
        {"name=DownloadSlots&value=6", 200},
        {"name=DownloadDirectory&value=" + file("new/folder"), 200},
        {"name=UploadSlots&value=x", 400}, // refused at once, answered in its turn
    };
    ASSERT_NO_FATAL_FAILURE(holdSyncJobs());
    RawClient dialog(port);
    std::string pipelined;
    for (const PipelinedSet& set : sets)
        pipelined += getRequest(withToken("/settings/set?" + set.query));
    ASSERT_TRUE(dialog.send(pipelined));
    ASSERT_TRUE(gate->waitArrived(1));

    EXPECT_EQ(shown("DownloadDirectory"), folderBefore) << "changed before its probe came back";
    EXPECT_TRUE(dialog.nothingReceived());

    gate->release();
    for (const PipelinedSet& set : sets) {
        Answer answer;
        ASSERT_TRUE(dialog.readAnswer(answer)) << set.query;
        EXPECT_EQ(statusOf(answer), set.status) << set.query;
    }
    EXPECT_EQ(shown("DownloadDirectory"), file("new/folder/"));
    EXPECT_EQ(storedSetting("DownloadDirectory"), file("new/folder/"));
    EXPECT_EQ(storedSetting("DownloadSlots"), "6");
    struct stat made;
    ASSERT_EQ(::stat(file("new/folder").c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
}

// The client hangs up while its answer waits for the disk: the job comes
// back to a connection that is gone, and the change still takes effect.
TEST_F(HTTPSettingsHeldDiskTest, AConnectionClosedWhileItsAnswerIsHeldLeavesTheEngineWhole) {
    struct ClosedCase {
        std::string query;
        const char* tag;
        std::string stored;
    };
    const ClosedCase cases[] = {
        {"name=DownloadSlots&value=8", "DownloadSlots", "8"},
        {"name=DownloadDirectory&value=" + file("late"), "DownloadDirectory", file("late/")},
    };
    for (const ClosedCase& c : cases) {
        SCOPED_TRACE(c.query);
        ASSERT_NO_FATAL_FAILURE(holdSyncJobs());
        {
            RawClient gone(port);
            ASSERT_TRUE(gone.send(getRequest(withToken("/settings/set?" + c.query))));
            ASSERT_TRUE(gate->waitArrived(1));
        }
        ASSERT_TRUE(engine_test::waitUntil([this] { return apiConnections() == 0; }))
            << "the engine never saw the close";
        gate->release();
        ASSERT_TRUE(jobsBack());
        EXPECT_EQ(status("/status"), 200);
        EXPECT_EQ(storedSetting(c.tag), c.stored);
    }
}

// A held answer is what a connection waits for: neither the idle time-out
// nor a new connection past the cap takes its place. Past
// the cap the silent connection gives way; once every connection waits for
// an answer, a new one is closed unanswered.
TEST_F(HTTPSettingsHeldDiskTest, AHeldAnswerOutlastsTheTimeOutsAndTheCap) {
    // The silent connection stays until it gives way.
    client()->setRequestTimeout(60 * 1000);
    client()->setIdleTimeout(100);
    HTTPClient::Limits limits;
    limits.connections = 2;
    ASSERT_TRUE(onEngineLoop([&] { client()->setLimits(limits); }));
    ASSERT_NO_FATAL_FAILURE(holdSyncJobs());
    RawClient setter(port);
    ASSERT_TRUE(setter.send(getRequest(withToken("/settings/set?name=DownloadSlots&value=5"))));
    ASSERT_TRUE(gate->waitArrived(1));
    RawClient silent(port);
    ASSERT_TRUE(engine_test::waitUntil([this] { return apiConnections() == 2; }));

    EXPECT_EQ(status("/status"), 200);
    EXPECT_TRUE(silent.closedByPeer());
    RawClient secondSetter(port);
    ASSERT_TRUE(secondSetter.send(getRequest(withToken("/settings/set?name=UploadSlots&value=6"))));
    // In effect once its request is read; its answer waits behind the
    // first save.
    ASSERT_TRUE(engine_test::waitUntil([this] {
        int32_t slots = 0;
        onEngineLoop([&] { slots = Settings::instance()->get(Settings::UPLOAD_SLOTS); });
        return slots == 6;
    }));
    RawClient refused(port);
    ASSERT_TRUE(refused.send(getRequest(withToken("/status"))));
    EXPECT_TRUE(refused.closedByPeer());
    EXPECT_EQ(refused.unread(), "");

    // Both sets waited many times their time-outs.
    gate->release();
    for (RawClient* waiting : {&setter, &secondSetter}) {
        Answer answer;
        ASSERT_TRUE(waiting->readAnswer(answer));
        EXPECT_EQ(statusOf(answer), 200);
    }
    EXPECT_EQ(storedSetting("DownloadSlots"), "5");
    EXPECT_EQ(storedSetting("UploadSlots"), "6");
}

// The engine stops while a save is held: the stop waits for it, and the
// answer's done finds its connection on a loop that no longer runs.
TEST_F(HTTPSettingsHeldDiskTest, ASaveHeldAtTheStopIsWrittenOnTheWayOut) {
    ASSERT_NO_FATAL_FAILURE(holdSyncJobs());
    RawClient setter(port);
    ASSERT_TRUE(setter.send(getRequest(withToken("/settings/set?name=UploadSlots&value=11"))));
    ASSERT_TRUE(gate->waitArrived(1));
    std::future<void> quitting = std::async(std::launch::async, [this] { runner->get().quit(); });
    const bool stopWaits = drains->waitArrived(1);
    gate->release();
    EXPECT_TRUE(stopWaits) << "the stop did not wait for the sync thread";
    EXPECT_EQ(runner->waitExecReturned(), 0);
    quitting.wait();
    EXPECT_EQ(storedSetting("UploadSlots"), "11");
}

// A passive engine has no listener to move: the port is only stored.
class HTTPSettingsPassiveTest : public HTTPSettingsTest {
protected:
    std::vector<engine_test::SettingValue> settings() const override {
        std::vector<engine_test::SettingValue> values = HTTPSettingsTest::settings();
        values.push_back({"ConnectionMode", "string", "passive"});
        return values;
    }
};

TEST_F(HTTPSettingsPassiveTest, ATCPPortIsStoredWithoutOpeningAListener) {
    ASSERT_EQ(tcpPortInUse(), 0);
    const uint16_t wanted = engine_test::freePort();
    ASSERT_EQ(status("/settings/set?name=TCPPort&value=" + std::to_string(wanted)), 200);
    EXPECT_EQ(storedSetting("TCPPort"), std::to_string(wanted));
    EXPECT_EQ(tcpPortInUse(), 0);
    EXPECT_FALSE(acceptsConnections(wanted));
}

} // namespace
} // namespace http_test
