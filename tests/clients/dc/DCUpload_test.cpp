#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DCProtokol.h"
#include "clients/dc/DCTestSupport.h"
#include "support/ChunkTestSupport.h"
#include "support/TimerLatenessProbe.h"

using namespace dc_test;

namespace {

const uint64_t FOUR_GIB = 4294967296ull;

std::string adcget(const TTHValue& file, const std::string& start, const std::string& bytes) {
    return "$ADCGET file TTH/" + file.toBase32() + " " + start + " " + bytes + "|";
}

class DCUploadTest : public DCTest {
protected:
    // A peer that finished the handshake as downloader, and its connection.
    std::unique_ptr<Peer> downloader(const std::string& nick = "peer") {
        auto peer = std::make_unique<Peer>(port);
        EXPECT_TRUE(peer->connected);
        EXPECT_TRUE(peer->handshakeAsDownloader(nick));
        EXPECT_TRUE(runner.waitFor([&] {
            for (DCConnection* connection : client.open())
                if (connection->Nick() == nick && connection->isUploader())
                    return true;
            return false;
        }));
        return peer;
    }

    void setInt(Settings::IntSetting key, int32_t value) {
        ASSERT_TRUE(runner.call([&] { Settings::instance()->set(key, value); }));
    }
    void setSpeed(int64_t value) {
        ASSERT_TRUE(runner.call([&] { Settings::instance()->set(Settings::UPLOAD_SPEED, value); }));
    }

    uint32_t running() {
        uint32_t count = 0;
        runner.call([&] { count = UploadManager::instance()->runningUploads(); });
        return count;
    }

    // A file whose bytes follow chunk_test's pattern.
    TTHValue sharePattern(int n, uint64_t size) {
        const std::string bytes(reinterpret_cast<const char*>(chunk_test::pattern(0, size).data()), size);
        share("f" + std::to_string(n), file("f" + std::to_string(n), bytes), tth(n), size);
        return tth(n);
    }
};

struct RangeCase {
    const char* name;
    uint64_t fileSize;
    const char* start;
    const char* bytes;
    uint64_t expectStart;
    uint64_t expectBytes;
};

// Empty, single-byte and sparse files above 4 GiB; -1 asks for the rest.
const RangeCase RANGES[] = {
    {"EmptyFileWhole", 0, "0", "-1", 0, 0},
    {"OneByteExact", 1, "0", "1", 0, 1},
    {"OneByteRest", 1, "0", "-1", 0, 1},
    {"RestFromTheMiddle", 1000, "100", "-1", 100, 900},
    {"AcrossFourGiB", FOUR_GIB + 4096, "4294967290", "12", FOUR_GIB - 6, 12},
    {"TailAboveFourGiB", FOUR_GIB + 4096, "4294971292", "-1", FOUR_GIB + 4096 - 100, 100},
};

class DCRangeTest : public DCUploadTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(DCRangeTest, AnswerNamesTheRangeAndTheBytesFollow) {
    const RangeCase& c = GetParam();
    const std::string path = home.path() + "data.bin";
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(c.fileSize)));
        // Pattern bytes around the requested range; the rest stays a hole.
        const uint64_t first = c.expectStart;
        const std::vector<uint8_t> bytes = chunk_test::pattern(first, c.expectBytes);
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(first)));
        ::close(fd);
    }
    share("data", path, tth(1), c.fileSize);
    auto peer = downloader();
    ASSERT_TRUE(peer->send(adcget(tth(1), c.start, c.bytes)));
    EXPECT_EQ(DCProtokol::ADCSND(tth(1), static_cast<int64_t>(c.expectStart), static_cast<int64_t>(c.expectBytes)),
              peer->command());
    std::string received;
    ASSERT_TRUE(peer->bytes(c.expectBytes, received));
    EXPECT_TRUE(chunk_test::matchesPattern(received, c.expectStart));
    // Nothing more follows, and the connection serves the next request.
    EXPECT_TRUE(peer->quietFor(100ms));
    EXPECT_EQ(0u, running());
    ASSERT_TRUE(peer->send(adcget(tth(1), c.start, c.bytes)));
    EXPECT_EQ(DCProtokol::ADCSND(tth(1), static_cast<int64_t>(c.expectStart), static_cast<int64_t>(c.expectBytes)),
              peer->command());
}

INSTANTIATE_TEST_SUITE_P(Table, DCRangeTest, ::testing::ValuesIn(RANGES),
                         [](const ::testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

TEST_F(DCUploadTest, FileListIsServedInTheRangeAskedInBothForms) {
    sharePattern(1, 1000);
    std::string plain;
    std::string compressed;
    ASSERT_TRUE(runner.call([&] {
        plain = ShareManager::instance()->getFilelist();
        compressed = ShareManager::instance()->getFilelistBZ2();
    }));
    ASSERT_FALSE(compressed.empty());
    ASSERT_GT(plain.size(), 8u);
    auto peer = downloader();
    ASSERT_TRUE(peer->send("$ADCGET file files.xml.bz2 0 -1|"));
    EXPECT_EQ("$ADCSND file files.xml.bz2 0 " + std::to_string(compressed.size()) + "|", peer->command());
    std::string received;
    ASSERT_TRUE(peer->bytes(compressed.size(), received));
    EXPECT_EQ(compressed, received);
    ASSERT_TRUE(peer->send("$ADCGET file files.xml 5 3|"));
    EXPECT_EQ("$ADCSND file files.xml 5 3|", peer->command());
    ASSERT_TRUE(peer->bytes(3, received));
    EXPECT_EQ(plain.substr(5, 3), received);
    const std::string rest = std::to_string(plain.size() - 5);
    ASSERT_TRUE(peer->send("$ADCGET file files.xml 5 -1|"));
    EXPECT_EQ("$ADCSND file files.xml 5 " + rest + "|", peer->command());
    ASSERT_TRUE(peer->bytes(plain.size() - 5, received));
    EXPECT_EQ(plain.substr(5), received);
}

// The file lists are built on the builder's thread, never on the loop; the
// loop serves the list published last. Without a builder running, no new
// list is ever published: a build that takes as long as it likes.
class DCFileListBuildTest : public DCUploadTest {
protected:
    // A share that never had a list: a new manager, its builder not run.
    void shareWithoutLists() {
        ASSERT_TRUE(runner.call([] {
            ShareManager::deleteInstance();
            ShareManager::instance();
        }));
    }
    void startBuilder() {
        ASSERT_TRUE(runner.call([&] { ShareManager::instance()->startFileLists(&poller); }));
    }
    void stopBuilder() {
        ASSERT_TRUE(runner.call([] { ShareManager::instance()->stopFileLists(); }));
    }
    // Loop thread: the plain list published last; empty while there is none.
    static std::string publishedPlainList() {
        auto list = ShareManager::instance()->readyFilelist(false);
        return list ? *list : std::string();
    }
    bool waitPublishedWith(const std::string& text) {
        return runner.waitFor([&] { return publishedPlainList().find(text) != std::string::npos; });
    }
    std::string readyPlainList() {
        std::string text;
        runner.call([&] { text = publishedPlainList(); });
        return text;
    }
    std::string compressedList() {
        std::string text;
        runner.call([&] { text = ShareManager::instance()->getFilelistBZ2(); });
        return text;
    }
};

TEST_F(DCFileListBuildTest, RequestBeforeTheFirstListWaitsWithoutHoldingTheLoopAndIsAnsweredOnceItIsBuilt) {
    shareWithoutLists();
    const TTHValue shared = sharePattern(1, 1000);
    auto peer = downloader();
    ASSERT_TRUE(peer->send("$ADCGET file files.xml.bz2 0 -1|$ADCGET file files.xml 5 3|"));
    // Meanwhile the loop serves another downloader.
    auto other = downloader("other");
    ASSERT_TRUE(other->send(adcget(shared, "0", "-1")));
    EXPECT_EQ(DCProtokol::ADCSND(shared, 0, 1000), other->command());
    EXPECT_TRUE(peer->quietFor(200ms));
    startBuilder();
    const std::string compressed = compressedList();
    EXPECT_EQ("$ADCSND file files.xml.bz2 0 " + std::to_string(compressed.size()) + "|", peer->command());
    std::string received;
    ASSERT_TRUE(peer->bytes(compressed.size(), received));
    EXPECT_EQ(compressed, received);
    // Reading went on after the answer: the pipelined request is answered.
    EXPECT_EQ("$ADCSND file files.xml 5 3|", peer->command());
}

TEST_F(DCFileListBuildTest, ConnectionGoneWhileWaitingLeavesTheNextDownloaderServed) {
    shareWithoutLists();
    sharePattern(1, 1000);
    auto leaving = downloader("leaving");
    ASSERT_TRUE(leaving->send("$ADCGET file files.xml.bz2 0 -1|"));
    EXPECT_TRUE(leaving->quietFor(100ms));
    // Closed by the engine (a time-out, a stop) and deleted while it waits.
    ASSERT_TRUE(runner.call([&] { client.only()->PrepareToDel("gone"); }));
    ASSERT_TRUE(runner.waitFor([&] { return client.open().empty(); }));
    startBuilder();
    auto next = downloader("next");
    ASSERT_TRUE(next->send("$ADCGET file files.xml.bz2 0 -1|"));
    const std::string compressed = compressedList();
    EXPECT_EQ("$ADCSND file files.xml.bz2 0 " + std::to_string(compressed.size()) + "|", next->command());
}

TEST_F(DCFileListBuildTest, ListPublishedLastIsServedUntilTheChangedShareIsBuilt) {
    sharePattern(1, 1000);
    ASSERT_TRUE(waitPublishedWith("Name=\"f1\""));
    stopBuilder();
    const std::string before = readyPlainList();
    sharePattern(2, 10);
    auto peer = downloader();
    ASSERT_TRUE(peer->send("$ADCGET file files.xml 0 -1|"));
    EXPECT_EQ("$ADCSND file files.xml 0 " + std::to_string(before.size()) + "|", peer->command());
    std::string received;
    ASSERT_TRUE(peer->bytes(before.size(), received));
    EXPECT_EQ(before, received);
    startBuilder();
    ASSERT_TRUE(waitPublishedWith("Name=\"f2\""));
    const std::string after = readyPlainList();
    ASSERT_TRUE(peer->send("$ADCGET file files.xml 0 -1|"));
    EXPECT_EQ("$ADCSND file files.xml 0 " + std::to_string(after.size()) + "|", peer->command());
    ASSERT_TRUE(peer->bytes(after.size(), received));
    EXPECT_EQ(after, received);
}

TEST_F(DCUploadTest, FileListSwitchedOffIsNotAvailable) {
    sharePattern(1, 10);
    setInt(Settings::ENABLE_SEND_FILELIST, 0);
    auto peer = downloader();
    ASSERT_TRUE(peer->send("$ADCGET file files.xml.bz2 0 -1|"));
    EXPECT_EQ("$Error File Not Available|", peer->command());
    EXPECT_TRUE(peer->quietFor(100ms));
}

struct RefusalCase {
    const char* name;
    const char* request; // "%" stands for the shared file's TTH text
    const char* answer;
    // Empty: the connection stays open.
    const char* closeReason;
};

const RefusalCase REFUSALS[] = {
    {"NotShared", "$ADCGET file TTH/QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQZZ 0 1|", "$Error File Not Available|", ""},
    {"PathInsteadOfTTH", "$ADCGET file ../../../../etc/passwd 0 -1|", "$Error File Not Available|", ""},
    {"PathAfterPrefix", "$ADCGET file TTH/../../../../../../../../../etc/passwd 0 -1|",
     "$Error File Not Available|", ""},
    {"StartAtTheEnd", "$ADCGET file TTH/% 1000 1|", "$Error Incorrect start position for get file|",
     "$Error Incorrect start position for get file|"},
    {"NegativeStart", "$ADCGET file TTH/% -1 1|", "$Error Incorrect start position for get file|",
     "$Error Incorrect start position for get file|"},
    {"PastTheEnd", "$ADCGET file TTH/% 0 1001|", "$Error Incorrect chunk size|", "$Error Incorrect chunk size|"},
    {"NegativeLength", "$ADCGET file TTH/% 0 -2|", "$Error Incorrect chunk size|", "$Error Incorrect chunk size|"},
    {"OtherType", "$ADCGET list / 0 -1|", "", DCConnection::UNKNOWN_ADCGET_TYPE},
    // Numbers are read strictly: one that is no number, or too large, is
    // refused rather than read as 0.
    {"StartBeyond64Bits", "$ADCGET file TTH/% 99999999999999999999 1|",
     "$Error Incorrect start position for get file|", "$Error Incorrect start position for get file|"},
    {"StartNotANumber", "$ADCGET file TTH/% abc 1|", "$Error Incorrect start position for get file|",
     "$Error Incorrect start position for get file|"},
    {"StartWithTrailingText", "$ADCGET file TTH/% 5x 1|", "$Error Incorrect start position for get file|",
     "$Error Incorrect start position for get file|"},
    {"StartWithPlus", "$ADCGET file TTH/% +5 1|", "$Error Incorrect start position for get file|",
     "$Error Incorrect start position for get file|"},
    {"LengthBeyond64Bits", "$ADCGET file TTH/% 0 99999999999999999999|", "$Error Incorrect chunk size|",
     "$Error Incorrect chunk size|"},
    {"LengthNotANumber", "$ADCGET file TTH/% 0 x|", "$Error Incorrect chunk size|", "$Error Incorrect chunk size|"},
    {"LengthEmpty", "$ADCGET file TTH/% 0 |", "$Error Incorrect chunk size|", "$Error Incorrect chunk size|"},
    {"FileListStartBeyondItsEnd", "$ADCGET file files.xml 99999999999999999999 1|",
     "$Error Incorrect start position for get file|", "$Error Incorrect start position for get file|"},
    {"FileListPastItsEnd", "$ADCGET file files.xml.bz2 0 99999999|", "$Error Incorrect chunk size|",
     "$Error Incorrect chunk size|"},
};

class DCRefusalTest : public DCUploadTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DCRefusalTest, AnswersAndClosesAsTheCaseSays) {
    const RefusalCase& c = GetParam();
    const TTHValue shared = sharePattern(1, 1000);
    std::string request = c.request;
    const size_t mark = request.find('%');
    if (mark != std::string::npos)
        request.replace(mark, 1, shared.toBase32());
    auto peer = downloader();
    ASSERT_TRUE(peer->send(request));
    if (*c.closeReason) {
        EXPECT_TRUE(waitClosedWith(c.closeReason));
        EXPECT_TRUE(peer->closedByEngine());
        EXPECT_EQ(c.answer, peer->pending);
    } else {
        EXPECT_EQ(c.answer, peer->command());
        // Still open: a good request is served.
        ASSERT_TRUE(peer->send(adcget(shared, "0", "3")));
        EXPECT_EQ(DCProtokol::ADCSND(shared, 0, 3), peer->command());
    }
    EXPECT_EQ(0u, running());
}

INSTANTIATE_TEST_SUITE_P(Table, DCRefusalTest, ::testing::ValuesIn(REFUSALS),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// The next request is read only once the answer before it has left: a
// peer that pipelines its requests is served them in turn.
TEST_F(DCUploadTest, PipelinedRequestsAreServedInTurn) {
    const TTHValue shared = sharePattern(1, 100000);
    auto peer = downloader();
    ASSERT_TRUE(peer->send(adcget(shared, "0", "-1") + "$ADCGET file files.xml.bz2 0 -1|" +
                           adcget(shared, "99990", "-1")));
    EXPECT_EQ(DCProtokol::ADCSND(shared, 0, 100000), peer->command());
    std::string received;
    ASSERT_TRUE(peer->bytes(100000, received));
    EXPECT_TRUE(chunk_test::matchesPattern(received, 0));
    const std::string list = peer->command();
    ASSERT_EQ(0u, list.rfind("$ADCSND file files.xml.bz2 0 ", 0)) << list;
    ASSERT_TRUE(peer->bytes(std::stoul(list.substr(list.rfind(' ') + 1)), received));
    EXPECT_EQ(DCProtokol::ADCSND(shared, 99990, 10), peer->command());
    ASSERT_TRUE(peer->bytes(10, received));
    EXPECT_TRUE(chunk_test::matchesPattern(received, 99990));
    EXPECT_TRUE(closedReasons().empty());
}

TEST_F(DCUploadTest, FullSlotsAnswerMaxedOutAndReleaseTheFile) {
    setInt(Settings::UPLOAD_SLOTS, 1);
    setSpeed(1000);
    const TTHValue busy = sharePattern(1, 100000);
    const TTHValue other = sharePattern(2, 1000);
    auto first = downloader("first");
    ASSERT_TRUE(first->send(adcget(busy, "0", "-1")));
    EXPECT_EQ(DCProtokol::ADCSND(busy, 0, 100000), first->command());
    auto second = downloader("second");
    ASSERT_TRUE(second->send(adcget(other, "0", "-1")));
    EXPECT_EQ("$MaxedOut|", second->command());
    ASSERT_TRUE(runner.call([&] {
        EXPECT_EQ(0u, UploadManager::instance()->freeSlots());
        EXPECT_EQ(1u, UploadManager::instance()->runningUploads());
        EXPECT_FALSE(VirtualFileManager::instance()->isOpen(other));
    }));
    // The refused peer may ask again once the slot is free.
    first.reset();
    ASSERT_TRUE(runner.waitFor([&] { return UploadManager::instance()->runningUploads() == 0; }));
    ASSERT_TRUE(second->send(adcget(other, "0", "-1")));
    EXPECT_EQ(DCProtokol::ADCSND(other, 0, 1000), second->command());
}

TEST_F(DCUploadTest, SwitchingUploadsOffClosesRunningAndRefusesNew) {
    const TTHValue shared = sharePattern(1, 100000);
    setSpeed(1000);
    auto uploading = downloader("a");
    auto waiting = downloader("b");
    ASSERT_TRUE(uploading->send(adcget(shared, "0", "-1")));
    EXPECT_EQ(DCProtokol::ADCSND(shared, 0, 100000), uploading->command());
    ASSERT_TRUE(runner.call([&] { UploadManager::instance()->enable(false); }));
    EXPECT_TRUE(uploading->closedByEngine());
    EXPECT_TRUE(waiting->closedByEngine());
    ASSERT_TRUE(runner.waitFor([&] { return client.closed.size() == 2; }));
    const std::vector<std::string> reasons = closedReasons();
    EXPECT_EQ(2, std::count(reasons.begin(), reasons.end(), std::string(UploadManager::TURNED_OFF_REASON)));
    EXPECT_EQ(0u, running());
    // Switching off again closes nothing more; a new peer's request is
    // refused.
    ASSERT_TRUE(runner.call([&] { UploadManager::instance()->enable(false); }));
    auto late = downloader("c");
    ASSERT_TRUE(late->send(adcget(shared, "0", "-1")));
    EXPECT_TRUE(waitClosedWith(DCConnection::UPLOAD_DISABLED));
    EXPECT_TRUE(late->closedByEngine());
    EXPECT_EQ("$MaxedOut|", late->pending);
}

// The limit is kept over ten seconds with the process near idle: the
// throttled connection sleeps on a timer between its sends. Competing load
// only delays that timer, by as much as a probe of the same period on the
// same loop measures meanwhile.
TEST_F(DCUploadTest, SpeedLimitHoldsOverTenSecondsWithoutBusyWaiting) {
    const int64_t limit = 100000;
    const auto window = 10s;
    const uint64_t size = 3000000;
    const TTHValue shared = sharePattern(1, size);
    setSpeed(limit);
    // A send a tenth of the limit's bytes, then a wait of a tenth of a second.
    const uint64_t quantum = UploadManager::sendQuantum(limit);
    TimerLatenessProbe lateness(runner.poller(),
                                std::chrono::microseconds(quantum * 1000000 / limit));
    auto peer = downloader();
    ASSERT_TRUE(lateness.start());
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    ASSERT_TRUE(peer->send(adcget(shared, "0", "-1")));
    EXPECT_EQ(DCProtokol::ADCSND(shared, 0, static_cast<int64_t>(size)), peer->command());
    const size_t received = peer->drainFor(std::chrono::steady_clock::now() + window);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const TimerLatenessProbe::Lateness late = lateness.measured();
    EXPECT_LE(received, 1100000u);
    // Each wait that ends late loses its lateness (the credit after a wait
    // is capped at one wait's worth), and the window's end may cut the send
    // that was due then.
    const auto lost = std::chrono::duration<double>(late.lost()).count();
    const double seconds = std::chrono::duration<double>(window).count();
    EXPECT_GE(static_cast<double>(received),
              limit * (seconds - lost) - static_cast<double>(quantum))
        << "timers came " << late.total.count() << " us late in all over " << late.firings
        << " firings, " << late.worst.count() << " us at worst";
    const double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                       (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                       ((after.ru_utime.tv_usec - before.ru_utime.tv_usec) +
                        (after.ru_stime.tv_usec - before.ru_stime.tv_usec)) /
                           1e6;
    EXPECT_LT(cpu, 1.0) << "CPU seconds over ten seconds of throttled upload";
}

TEST_F(DCUploadTest, EndedUploadIsToldToListeners) {
    struct Listener : UploadManagerListener {
        void on(X<0>, const TTHValue& aTTH) override { ended.push_back(aTTH); }
        std::vector<TTHValue> ended;
    } listener;
    const TTHValue shared = sharePattern(1, 5000);
    ASSERT_TRUE(runner.call([&] { UploadManager::instance()->addListener(&listener); }));
    auto peer = downloader();
    ASSERT_TRUE(peer->send(adcget(shared, "1000", "-1")));
    EXPECT_EQ(DCProtokol::ADCSND(shared, 1000, 4000), peer->command());
    std::string received;
    ASSERT_TRUE(peer->bytes(4000, received));
    ASSERT_TRUE(runner.waitFor([&] { return !listener.ended.empty(); }));
    ASSERT_TRUE(runner.call([&] {
        EXPECT_EQ(std::vector<TTHValue>{shared}, listener.ended);
        UploadManager::instance()->removeListener(&listener);
    }));
}

// Peers that stop reading: an answer the peer takes nothing of for the
// stall time is cut and its slot freed; a slow reader that still takes
// bytes keeps its slot; a closed connection whose peer takes nothing of its
// last output is dropped at its deadline.
class DCStalledPeerTest : public DCUploadTest {
protected:
    static constexpr std::chrono::milliseconds STALL{1000};
    static constexpr std::chrono::milliseconds CLOSING{1000};
    // Far more than loopback's socket buffers take while nobody reads.
    static constexpr uint64_t BIG = 64 * 1024 * 1024;

    void SetUp() override {
        DCUploadTest::SetUp();
        ASSERT_TRUE(runner.call([&] {
            DCClient::Timing timing = client.getTiming();
            timing.uploadStall = {STALL.count() / 1000, STALL.count() % 1000 * 1000};
            timing.closing = {CLOSING.count() / 1000, 0};
            client.setTiming(timing);
        }));
    }


    // A downloader that asked for the whole big file and got its answer.
    std::unique_ptr<Peer> uploadingTo(const std::string& nick, const TTHValue& big) {
        auto peer = downloader(nick);
        EXPECT_TRUE(peer->send(adcget(big, "0", "-1")));
        EXPECT_EQ(DCProtokol::ADCSND(big, 0, static_cast<int64_t>(BIG)), peer->command());
        return peer;
    }

    size_t closedWith(const std::string& reason) {
        const std::vector<std::string> reasons = closedReasons();
        return static_cast<size_t>(std::count(reasons.begin(), reasons.end(), reason));
    }

    // A slow reader's step: 16 KiB, then a pause of 50 ms.
    static void readALittle(Peer& peer) {
        char buffer[16384];
        ::recv(peer.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        std::this_thread::sleep_for(50ms);
    }
};

constexpr std::chrono::milliseconds DCStalledPeerTest::STALL;
constexpr std::chrono::milliseconds DCStalledPeerTest::CLOSING;
constexpr uint64_t DCStalledPeerTest::BIG;

TEST_F(DCStalledPeerTest, StalledUploadsFreeTheirSlotsWhileASlowReaderKeepsItsOwn) {
    setInt(Settings::UPLOAD_SLOTS, 4);
    const TTHValue big = shareBig(BIG);
    std::vector<std::unique_ptr<Peer>> holders;
    for (const char* nick : {"h1", "h2", "h3"})
        holders.push_back(uploadingTo(nick, big));
    auto slow = uploadingTo("slow", big);
    auto waiting = downloader("waiting");
    ASSERT_TRUE(waiting->send(adcget(big, "0", "-1")));
    EXPECT_EQ("$MaxedOut|", waiting->command());

    // The slow reader takes 16 KiB every 50 ms (far less than the socket's
    // buffers hold: no write of the engine's is woken for long spells), the
    // holders nothing at all.
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + STALL * 2 + 10s;
    while (closedWith(DCConnection::TIMEOUT) < holders.size() && std::chrono::steady_clock::now() < deadline)
        readALittle(*slow);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(holders.size(), closedWith(DCConnection::TIMEOUT))
        << "stalled uploads still hold their slots after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // Within the stall time plus the watch's quarter and the loop's lateness.
    EXPECT_LT(took, STALL * 2 + 3s);
    EXPECT_EQ(1u, running()) << "the slow reader lost its slot";
    for (auto& holder : holders)
        EXPECT_TRUE(holder->closedByEngine());

    // The freed slots go to the waiting downloader.
    ASSERT_TRUE(waiting->send(adcget(big, "0", "-1")));
    EXPECT_EQ(DCProtokol::ADCSND(big, 0, static_cast<int64_t>(BIG)), waiting->command());
    EXPECT_EQ(2u, running());
}

// Closing with output queued that the peer never takes: the connection,
// its descriptor and its output go at the closing deadline.
TEST_F(DCStalledPeerTest, ClosedConnectionWhosePeerTakesNothingGoesAtItsDeadline) {
    const TTHValue big = shareBig(BIG);
    auto holder = uploadingTo("h1", big);
    ASSERT_TRUE(runner.call([&] { UploadManager::instance()->enable(false); }));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(runner.waitFor([&] { return client.open().empty(); }, CLOSING + 5s))
        << "the closed connection still waits for its peer";
    EXPECT_GE(std::chrono::steady_clock::now() - started, CLOSING - 100ms);
    EXPECT_EQ(1u, closedWith(UploadManager::TURNED_OFF_REASON));
    EXPECT_EQ(0u, running());
    EXPECT_TRUE(holder->closedByEngine());
}

} // namespace
