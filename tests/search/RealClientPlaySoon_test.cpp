// Playing and downloading without waiting for the hub's search interval. A
// real Direct Connect client (eiskaltdcpp-daemon from the system's
// packages) shares films on the test hub; the engine runs active; all on
// 127.0.0.1.
//
// - A file from a text search's results starts from the user who answered
//   at once: with a search interval longer than the test, no TTH search can
//   go out, and the download and the play still complete.
// - A second film played soon after the first waits for its search, which
//   the interval holds back for longer than the search time-out, and then
//   plays: the time-out counts from when the search goes out.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "File.h"
#include "clients/dc/DaemonPeer.h"
#include "downloads/HubDownloadTestSupport.h"
#include "downloads/RealClientSupport.h"
#include "downloads/RealClientTest.h"

namespace download_test {
namespace {

using dc_test::DaemonPeer;
using engine_test::waitUntil;

const char* const PEER = "alice";

struct SharedFilm {
    std::string name;
    std::string bytes;
    TTHValue tth;
};

class RealClientPlaySoonTest : public RealClientTest {
protected:
    int32_t largestPiece() const override { return 1024 * 1024; }
    int32_t smallestPiece() const override { return 128 * 1024; }

    virtual std::vector<engine_test::SettingValue> searchSettings() const = 0;
    std::vector<engine_test::SettingValue> extraSettings() const override {
        std::vector<engine_test::SettingValue> values = RealClientTest::extraSettings();
        for (const engine_test::SettingValue& value : searchSettings())
            values.push_back(value);
        return values;
    }

    // The client shares the films and is online; the engine beside it.
    void shareFilms(const std::vector<std::pair<std::string, size_t>>& films) {
        const std::string shareDir = file("source/");
        File::ensureDirectory(shareDir);
        uint32_t seed = 70;
        for (const auto& film : films) {
            SharedFilm shared{film.first, sourceContent(film.second, ++seed), TTHValue()};
            shared.tth = tthOfFile(shareDir + film.first, shared.bytes);
            this->films.push_back(shared);
        }
        client = startDaemon(PEER, shareDir);
        bringOnline(*client, PEER);
        if (HasFatalFailure())
            return;
        engineNick = waitEngineOnline({PEER});
        ASSERT_FALSE(engineNick.empty());
        ASSERT_TRUE(hub->online(engineNick));
    }

    http_test::Answer play(const SharedFilm& film) {
        return get(withToken("/play?" + magnet(film.tth, film.name, film.bytes.size())));
    }

    // How many TTH searches for the film the engine sent to the hub.
    size_t tthSearches(const SharedFilm& film) {
        size_t count = 0;
        for (const std::string& command : hub->received(engineNick))
            count += command.compare(0, 8, "$Search ") == 0 &&
                             command.find("TTH:" + film.tth.toBase32()) != std::string::npos
                         ? 1
                         : 0;
        return count;
    }

    std::vector<SharedFilm> films;
    std::unique_ptr<DaemonPeer> client;
    std::string engineNick;
};

class SearchResultStartsAtOnceTest : public RealClientPlaySoonTest {
protected:
    // Longer than the test: only the text search can go out.
    std::vector<engine_test::SettingValue> searchSettings() const override {
        return {{"MinSearchInterval", "int", "120"}};
    }
};

TEST_F(SearchResultStartsAtOnceTest, DownloadAndPlayOfTextSearchResultsNeedNoTTHSearch) {
    shareFilms({{"result-download.bin", 2 * 1024 * 1024 + 11}, {"result-play.bin", 1024 * 1024 + 3}});
    if (HasFatalFailure())
        return;
    const SharedFilm& toDownload = films[0];
    const SharedFilm& toPlay = films[1];

    const http_test::Answer added = get(withToken("/search/add?type=ANY&q=result"));
    ASSERT_EQ("HTTP/1.1 200 OK", added.statusLine);
    const size_t idStart = added.body.find("<id>") + 4;
    const std::string id = added.body.substr(idStart, added.body.find("</id>") - idStart);
    std::string results;
    ASSERT_TRUE(waitUntil([&] {
        results += get(withToken("/search/get?id=" + id)).body;
        return lists(results, "TTH", toDownload.tth.toBase32()) &&
               lists(results, "TTH", toPlay.tth.toBase32());
    })) << results;

    ASSERT_EQ("200", status("/downloads/add?" + magnet(toDownload.tth, toDownload.name,
                                                        toDownload.bytes.size())));
    ASSERT_TRUE(waitUntil([&] {
        return lists(get(withToken("/downloads/completed/list")).body, "TTH",
                     toDownload.tth.toBase32());
    })) << get(withToken("/downloads/list")).body;
    EXPECT_TRUE(toDownload.bytes == chunk_test::readFile(downloaded(toDownload.name)));

    const http_test::Answer played = play(toPlay);
    EXPECT_EQ("HTTP/1.1 200 OK", played.statusLine);
    EXPECT_TRUE(played.body == toPlay.bytes) << played.body.size() << " bytes";

    EXPECT_GT(connectionRequests(*hub, engineNick, PEER), 0u);
    EXPECT_EQ(0u, tthSearches(toDownload));
    EXPECT_EQ(0u, tthSearches(toPlay));
}

class SecondFilmSoonTest : public RealClientPlaySoonTest {
protected:
    // A film played right after another waits for its search longer than
    // the time-out, as with the defaults (15 s and 10 s); the time-out still
    // leaves a busy machine's client time to answer the first film's search.
    std::vector<engine_test::SettingValue> searchSettings() const override {
        return {{"MinSearchInterval", "int", "12"}, {"SearchTimeout", "int", "4"}};
    }
};

TEST_F(SecondFilmSoonTest, SecondFilmWithinTheSearchIntervalPlays) {
    shareFilms({{"first-film.bin", 1024 * 1024 + 5}, {"second-film.bin", 1024 * 1024 + 7}});
    if (HasFatalFailure())
        return;
    const http_test::Answer first = play(films[0]);
    EXPECT_EQ("HTTP/1.1 200 OK", first.statusLine);
    EXPECT_TRUE(first.body == films[0].bytes);
    EXPECT_EQ(1u, tthSearches(films[0]));

    const http_test::Answer second = play(films[1]);
    EXPECT_EQ("HTTP/1.1 200 OK", second.statusLine);
    EXPECT_TRUE(second.body == films[1].bytes) << second.body.size() << " bytes";
    EXPECT_EQ(1u, tthSearches(films[1]));
}

} // namespace
} // namespace download_test
