// The speed the page shows for a download that stops: a paused one, or one
// a failed write put into error, reads 0 in its row of /downloads/list and
// in the total of /status from the moment it stops, and one continued
// measures its speed afresh. One engine against the test hub on 127.0.0.1,
// fed by a source whose answers the test holds back, so that every value
// read is one that stays until the test moves on.

#include <algorithm>
#include <csignal>
#include <map>
#include <string>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "SimpleXML.h"
#include "downloads/HubDownloadTestSupport.h"
#include "downloads/HubSourcePeer.h"

namespace download_test {
namespace {

using engine_test::waitUntil;

// Writes of the whole process at or past a file offset fail with EFBIG, as
// on a full disk, until the guard ends (SIGXFSZ, which would end the
// process, is ignored meanwhile). Only the download's data file grows that
// far while the guard is held.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t aLimit) {
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        held = ::getrlimit(RLIMIT_FSIZE, &previous) == 0;
        rlimit lowered = previous;
        lowered.rlim_cur = aLimit;
        held = held && ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() {
        if (held)
            ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool isHeld() const { return held; }

private:
    rlimit previous{};
    bool held = false;
    void (*previousHandler)(int) = SIG_DFL;
};

class DownloadStoppedSpeedTest : public HubDownloadTest {
protected:
    // Pieces the source answers at once before it holds the next back.
    static constexpr size_t FIRST_PIECES = 4;
    // Far more than those pieces: the download stays unfinished throughout.
    static constexpr size_t SIZE = 8 * 1024 * 1024;

    using Row = std::map<std::string, std::string>;

    // The source with FIRST_PIECES answered and the next piece asked for and
    // held: the download runs and has a speed, and no byte comes meanwhile.
    void startHeldDownload() {
        const std::string bytes = sourceContent(SIZE, 21);
        tth = tthOfFile(file("original.bin"), bytes);
        source = std::make_unique<HubSourcePeer>(hub->port(), "source", bytes, tth.toBase32());
        source->answerOnly(FIRST_PIECES);
        ASSERT_TRUE(source->start());
        ASSERT_FALSE(waitEngineOnline({"source"}).empty());
        ASSERT_EQ("200", status("/downloads/add?" + magnet(tth, "film.bin", SIZE)));
        ASSERT_TRUE(waitUntil([&] { return source->requestCount() > FIRST_PIECES; }));
        const Row running = row();
        ASSERT_GT(number(running, "Speed"), 0u) << "a running download has a speed";
        ASSERT_GT(totalSpeed(), 0u);
    }

    // The download's row of /downloads/list; empty when it is not listed.
    Row row() {
        const std::string body = get(withToken("/downloads/list")).body;
        SimpleXML xml;
        xml.fromXML(body);
        xml.stepIn();
        while (xml.findChild("Download")) {
            Row fields;
            xml.stepIn();
            while (xml.nextChild())
                fields[xml.getChildName()] = xml.getChildData();
            xml.stepOut();
            if (fields["TTH"] == tth.toBase32())
                return fields;
        }
        return Row();
    }

    static uint64_t number(const Row& aRow, const std::string& aName) {
        const auto found = aRow.find(aName);
        return found == aRow.end() ? UINT64_MAX : std::stoull(found->second);
    }

    // DownloadSpeed of /status: the sum over the queue.
    uint64_t totalSpeed() {
        SimpleXML xml;
        xml.fromXML(get(withToken("/status")).body);
        xml.stepIn();
        return xml.findChild("DownloadSpeed") ? std::stoull(xml.getChildData()) : UINT64_MAX;
    }

    std::string xt() const { return "xt=urn:tree:tiger:" + tth.toBase32(); }

    // The end of the farthest byte the source has sent.
    uint64_t servedEnd() const {
        uint64_t end = 0;
        const std::vector<SourceRequest> asked = source->requests();
        for (size_t i = 0; i < std::min(asked.size(), FIRST_PIECES); ++i)
            end = std::max(end, static_cast<uint64_t>(asked[i].start + asked[i].bytes));
        return end;
    }

    void TearDown() override {
        if (source)
            source->stop();
        HubDownloadTest::TearDown();
    }

    TTHValue tth;
    std::unique_ptr<HubSourcePeer> source;
};

TEST_F(DownloadStoppedSpeedTest, PausedShowsNoSpeedAtOnceAndContinuedMeasuresAfresh) {
    ASSERT_NO_FATAL_FAILURE(startHeldDownload());

    ASSERT_EQ("200", status("/downloads/pause?" + xt()));
    Row paused = row();
    EXPECT_EQ("pause", paused["Priority"]);
    EXPECT_EQ(0u, number(paused, "Speed"));
    EXPECT_EQ(0u, totalSpeed());

    // The piece under way when it was paused still comes in; it is not
    // metered, and no piece follows it.
    source->release();
    ASSERT_TRUE(waitUntil([&] { return number(row(), "Velmo") == 0; }));
    EXPECT_EQ(0u, number(row(), "Speed"));
    EXPECT_EQ(0u, totalSpeed());

    // Continued, with the source holding every further answer: nothing has
    // come since, so nothing of the run before the pause shows.
    source->answerOnly(source->requestCount());
    ASSERT_EQ("200", status("/downloads/continue?" + xt()));
    Row continued = row();
    EXPECT_EQ("normal", continued["Priority"]);
    EXPECT_EQ(0u, number(continued, "Speed"));
    EXPECT_EQ(0u, totalSpeed());

    source->release();
    EXPECT_TRUE(waitUntil([&] { return number(row(), "Speed") > 0; }));
}

TEST_F(DownloadStoppedSpeedTest, FailedWriteShowsNoSpeedAtOnce) {
    ASSERT_NO_FATAL_FAILURE(startHeldDownload());
    Row failed;
    {
        // The pieces held back and every one after them lie past the limit.
        FileSizeLimit fullDisk(static_cast<rlim_t>(servedEnd()));
        ASSERT_TRUE(fullDisk.isHeld());
        source->release();
        ASSERT_TRUE(waitUntil([&] { return !(failed = row())["Error"].empty(); }));
    }
    EXPECT_EQ("pause", failed["Priority"]);
    EXPECT_EQ(0u, number(failed, "Speed"));
    EXPECT_EQ(0u, totalSpeed());
    EXPECT_LT(number(failed, "Downloaded"), static_cast<uint64_t>(SIZE));
}

} // namespace
} // namespace download_test
