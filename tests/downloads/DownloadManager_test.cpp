#include <chrono>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "downloads/DownloadTestPeer.h"
#include "search/SearchResult.h"
#include "search/SearchTestSupport.h"
#include "File.h"
#include "downloads/DownloadChunk.h"
#include "downloads/DownloadListSerializer.h"
#include "support/DownloadTestHome.h"
#include "support/OpenFileProbe.h"
#include "support/SparseTigerTree.h"
#include "support/WatchedCloses.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/VirtualFileSerializer.h"

using namespace download_test;
using chunk_test::exists;
using chunk_test::readFile;
using chunk_test::tth;
using chunk_test::writeFile;

namespace {

struct NameCase {
    const char* dn;
    const char* expected; // "" for the TTH's text
};

TEST(DownloadManagerNames, MagnetNameBecomesOnePlainFileName) {
    const NameCase cases[] = {
        {"film.avi", "film.avi"},   {"../x", "x"},   {"a/b", "b"},       {"a\\b", "b"},
        {"..", ""},                 {".", ""},       {"", ""},
        {"x/..", ""},               {"dir/", ""},    {"a\x01" "b", "ab"}, {"\x7f", ""},
        {"/etc/passwd", "passwd"},  {"..\\..\\y", "y"},
    };
    for (const NameCase& c : cases) {
        const std::string expected = *c.expected ? c.expected : tth(1).toBase32();
        EXPECT_EQ(expected, DownloadManager::safeFileName(c.dn, tth(1))) << "dn " << c.dn;
    }
    EXPECT_EQ(tth(1).toBase32(), DownloadManager::safeFileName(std::string(300, 'n'), tth(1)));
    EXPECT_EQ("a", DownloadManager::safeFileName(std::string("\0a", 2), tth(1)));
}

// A name must read in the order its bytes are in: a right-to-left override
// in "holiday_photo<RLO>gpj.exe" would show "holiday_photoexe.jpg". Every
// bidirectional control goes, wherever it stands; the characters next to
// their ranges, other scripts and broken UTF-8 stay byte for byte.
TEST(DownloadManagerNames, BidiControlsLeaveTheName) {
    auto safe = [](const std::string& dn) { return DownloadManager::safeFileName(dn, tth(1)); };
    const std::string fallback = tth(1).toBase32();
    const char* const controls[] = {"\u061C", "\u200E", "\u200F", "\u202A",
                                    "\u202B", "\u202C", "\u202D", "\u202E",
                                    "\u2066", "\u2067", "\u2068", "\u2069"};
    for (const std::string control : controls) {
        SCOPED_TRACE(testing::PrintToString(control));
        EXPECT_EQ("holiday_photogpj.exe", safe(control + "holiday_photogpj.exe"));
        EXPECT_EQ("holiday_photogpj.exe", safe("holiday_photo" + control + "gpj.exe"));
        EXPECT_EQ("holiday_photogpj.exe", safe("holiday_photogpj.exe" + control));
        EXPECT_EQ(fallback, safe(control));
    }
    const NameCase cases[] = {
        {"\u202Eab\u2066c\u200F\u2069.txt", "abc.txt"},
        {"\u202E\u202D\u200E\u2069", ""},
        {"\u202E..", ""}, // what is left is no name
        {"dir\u202E/x\u2067.avi", "x.avi"},
        {"Фильм\u202E.avi", "Фильм.avi"},
        {"فيلم.avi", "فيلم.avi"}, // right-to-left letters are text
        // The neighbours of the ranges stay.
        {"a\u200Db\u2010c\u202Fd\u2065e\u2070", "a\u200Db\u2010c\u202Fd\u2065e\u2070"},
        {"a\u061Bb\u061Dc", "a\u061Bb\u061Dc"},
        {"a\xE2\x80", "a\xE2\x80"}, // cut short at the end
        {"a\xD8", "a\xD8"},
        {"a\xE2\x80" "b\xE2" "c", "a\xE2\x80" "b\xE2" "c"},
        {"\xFF" "a\u202E" "b", "\xFF" "ab"},
        // Bytes on both sides of a dropped control, or of a dropped C0
        // character, would join into a new one: it goes too.
        {"\xE2\u202E\x80\xAE" "x.exe", "x.exe"},
        {"\xE2\x01\x80\xAE" "x.exe", "x.exe"},
        {"\xD8\u061C\x9C" "x.exe", "x.exe"},
        {"\xD8\x01\x9C" "x.exe", "x.exe"},
    };
    for (const NameCase& c : cases) {
        const std::string expected = *c.expected ? c.expected : fallback;
        EXPECT_EQ(expected, safe(c.dn)) << testing::PrintToString(std::string(c.dn));
    }
}

TEST(DownloadManagerNames, TakenNamesCountUp) {
    TempDir dir;
    const Path folder(dir.path(), Path::TYPE_DIR);
    writeFile(dir.path() + "film.avi", "x");
    writeFile(dir.path() + "film(1).avi.part", "x");
    writeFile(dir.path() + "notes", "x");
    EXPECT_EQ("film(2).avi", DownloadManager::instance()->chooseFileName(folder, "film.avi"));
    EXPECT_EQ("notes(1)", DownloadManager::instance()->chooseFileName(folder, "notes"));
    EXPECT_EQ("free.avi", DownloadManager::instance()->chooseFileName(folder, "free.avi"));
    // A download's own ".part" does not block its final name.
    writeFile(dir.path() + "own.avi.part", "x");
    EXPECT_EQ("own.avi", DownloadManager::instance()->chooseFileName(folder, "own.avi", dir.path() + "own.avi.part"));
}

TEST(DownloadManagerResults, OnlyOtherUsersFilesInFoldersAreSources) {
    struct Case {
        const char* answerNick;
        const char* resultName;
        bool usable;
    };
    const Case cases[] = {
        {"peer", "share\\film.avi", true},
        {"peer", "film.avi", false},   // no folder: not a file of a share
        {"engine", "share\\film.avi", false}, // the engine's own answer
        {"", "share\\film.avi", false},
    };
    for (const Case& c : cases) {
        SearchResult result;
        result.setAnswerNick(c.answerNick);
        result.setResultName(c.resultName);
        EXPECT_EQ(c.usable, DownloadManager::isUsableResult(result, "engine")) << c.answerNick << " " << c.resultName;
    }
}

// The piece a connection gets follows how fast its last piece came: about
// PIECE_MAX_SECONDS of it at most (a slow source's piece stays short) and
// at most PIECE_GROWTH times that piece, the largest setting for a fast
// one, and the smallest before the first piece.
TEST(DownloadManagerPieces, PieceSizeFollowsTheConnectionsSpeed) {
    const uint64_t KiB = 1024;
    const uint64_t MiB = 1024 * KiB;
    struct Case {
        const char* name;
        uint64_t rate;      // bytes per second of the connection's last piece
        uint64_t lastPiece; // its size
        bool windowFull;    // else nothing is buffered ahead yet
        uint64_t piece;
    };
    const Case cases[] = {
        {"no piece yet", 0, 0, true, 48 * KiB},
        {"no piece yet, nothing buffered", 0, 0, false, 48 * KiB},
        {"64 KiB/s", 64 * KiB, 48 * KiB, true, 128 * KiB},
        {"64 KiB/s, nothing buffered", 64 * KiB, 48 * KiB, false, 48 * KiB},
        {"10 KiB/s: never below the smallest", 10 * KiB, 48 * KiB, true, 48 * KiB},
        {"1 MiB/s", MiB, MiB, true, 2 * MiB},
        {"1 MiB/s, nothing buffered", MiB, MiB, false, 52428},
        {"a small piece in one burst", 20 * MiB, 48 * KiB, true, 192 * KiB},
        {"110 MiB/s: the largest", 110 * MiB, 4 * MiB, true, 4 * MiB},
        {"110 MiB/s, nothing buffered: the largest", 110 * MiB, 4 * MiB, false, 4 * MiB},
    };
    DownloadTestHome home;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With no reader the window is the buffer from the file's start.
        DownloadTestHome::setBufferSize(c.windowFull ? 0 : DownloadTestHome::DEFAULT_BUFFER_SIZE);
        Download download(tth(++n), "film.avi", 700 * MiB, timeval{1700000000, 0},
                          Download::PRIORITY_NORMAL, Path(home.downloads(), Path::TYPE_DIR));
        const DownloadManager::PieceBounds bounds =
            DownloadManager::pieceBoundsFor(c.rate, c.lastPiece);
        DownloadChunk* chunk = download.AcquireChunk(bounds.smallest, bounds.largest);
        ASSERT_NE(nullptr, chunk);
        EXPECT_EQ(0u, chunk->getChunk()->Offset());
        EXPECT_EQ(c.piece, chunk->getChunk()->Size());
        download.ReleaseChunk(chunk);
    }
}

TEST_F(DownloadManagerTest, NewDownloadTakesAFreeNameAndPauseContinueFollowPriorities) {
    writeFile(file("film.avi"), "x");
    writeFile(file("film(1).avi.part"), "x");
    Download* download = add(tth(1), 100000, "film.avi");
    ASSERT_NE(nullptr, download);
    ASSERT_TRUE(runner.call([&] {
        EXPECT_EQ("film(2).avi", download->getName());
        EXPECT_TRUE(exists(file("film(2).avi.part")));
        // A download without sources searches at once, and the tick does
        // not ask again before the search interval is over.
        EXPECT_EQ(std::vector<std::string>{tth(1).toBase32()}, searches);
        manager->takeSlots();
        EXPECT_EQ(1u, searches.size());

        EXPECT_TRUE(manager->DownloadPause(tth(1)));
        EXPECT_EQ(Download::PRIORITY_PAUSE, download->Priority());
        EXPECT_TRUE(manager->DownloadContinue(tth(1)));
        EXPECT_EQ(Download::PRIORITY_NORMAL, download->Priority());
        // Continue of a running download changes nothing.
        EXPECT_TRUE(manager->DownloadContinue(tth(1)));
        EXPECT_EQ(Download::PRIORITY_NORMAL, download->Priority());

        manager->setDownloadPriority(tth(1), Download::PRIORITY_HIGH);
        EXPECT_EQ(2u, searches.size());
        EXPECT_EQ(tth(1).toBase32() + " urgent", searches.back());
        EXPECT_FALSE(manager->DownloadPause(tth(1)));
        // The end of an upload (a play stream) brings it down to low.
        UploadManager::instance()->fire(UploadManagerListener::X<0>(), tth(1));
        EXPECT_EQ(Download::PRIORITY_LOW, download->Priority());

        EXPECT_FALSE(manager->DownloadPause(tth(2)));
        EXPECT_FALSE(manager->DownloadContinue(tth(2)));
        manager->delDownload(tth(1));
        EXPECT_FALSE(manager->getDownload(tth(1)));
        EXPECT_FALSE(exists(file("film(2).avi.part")));
        // Other files of the folder stay.
        EXPECT_TRUE(exists(file("film(1).avi.part")));
    }));
}

// A queue file that cannot be written would lose the queue at the next
// start: the user hears of it on every download, which waits paused.
TEST_F(DownloadManagerTest, QueueFileThatCannotBeWrittenPausesDownloadsWithTheReason) {
    Download* download = add(tth(1), 100000, "film.avi");
    ASSERT_NE(nullptr, download);
    const std::string blocker = DownloadListSerializer::QueueFile() + ".new";
    ASSERT_TRUE(runner.call([&] {
        ASSERT_EQ(0, ::mkdir(blocker.c_str(), 0700));
        // Any change of the queue writes it.
        manager->setDownloadPriority(tth(1), Download::PRIORITY_LOW);
        EXPECT_EQ(Download::PRIORITY_PAUSE, download->Priority());
        EXPECT_TRUE(download->isError());
        EXPECT_NE(std::string::npos, download->getErrorText().find("downloads.xml"))
            << download->getErrorText();

        ASSERT_EQ(0, ::rmdir(blocker.c_str()));
        EXPECT_TRUE(manager->DownloadContinue(tth(1)));
        EXPECT_FALSE(download->isError());
        EXPECT_EQ(Download::PRIORITY_NORMAL, download->Priority());
        EXPECT_NE(std::string::npos,
                  readFile(DownloadListSerializer::QueueFile()).find(tth(1).toBase32()));
    }));
}

TEST_F(DownloadManagerTest, PausedDownloadsEndTheWalk) {
    ASSERT_NE(nullptr, add(tth(1), 100000, "a.bin"));
    ASSERT_NE(nullptr, add(tth(2), 100000, "b.bin"));
    ASSERT_TRUE(runner.call([&] {
        ASSERT_EQ(2u, searches.size());
        // Every step of the walk searches again.
        Settings::instance()->set(Settings::AUTO_SEARCH_INTERVAL, int64_t{-1});
        manager->DownloadPause(tth(1));
        manager->takeSlots();
        // Only the unpaused one searched, although it was added later.
        ASSERT_EQ(3u, searches.size());
        EXPECT_EQ(tth(2).toBase32(), searches[2]);
        manager->DownloadPauseAll();
        manager->takeSlots();
        EXPECT_EQ(3u, searches.size());
    }));
}

TEST_F(DownloadManagerTest, ThirtySourcesAreInvitedTenPerPassInTurn) {
    ASSERT_NE(nullptr, add(tth(1), 100000, "a.bin"));
    std::vector<std::string> nicks;
    for (int i = 0; i < 30; ++i)
        nicks.push_back("user" + std::to_string(i));
    addSources(tth(1), nicks);
    ASSERT_TRUE(runner.call([&] {
        manager->takeSlots();
        ASSERT_EQ(10u, invited.size());
        EXPECT_EQ(std::vector<std::string>(nicks.begin(), nicks.begin() + 10), invited);
        // Within the interval nothing more is sent.
        clockNow.tv_sec += 20;
        manager->takeSlots();
        EXPECT_EQ(10u, invited.size());
        clockNow.tv_sec += 1;
        manager->takeSlots();
        ASSERT_EQ(20u, invited.size());
        EXPECT_EQ(std::vector<std::string>(nicks.begin() + 10, nicks.begin() + 20),
                  std::vector<std::string>(invited.begin() + 10, invited.end()));
        // A hub that refuses ends the pass after the first request.
        hubAccepts = false;
        clockNow.tv_sec += 21;
        manager->takeSlots();
        EXPECT_EQ(21u, invited.size());
    }));
}

TEST_F(DownloadManagerTest, TwoSlotsKeepAtMostTwoConnectionsBusy) {
    Settings::instance()->set(Settings::DOWNLOAD_SLOTS, 2);
    const std::string bytes = content(3 * 1024 * 1024, 7);
    const TTHValue hash = tthOf(bytes);
    ASSERT_NE(nullptr, add(hash, bytes.size(), "big.bin"));
    addSources(hash, {"a", "b", "c"});
    std::vector<std::unique_ptr<Peer>> peers;
    for (const char* nick : {"a", "b", "c"})
        peers.push_back(connectSource(nick));
    ASSERT_TRUE(runner.waitFor([&] { return manager->Slots() == 2; }));
    size_t asked = 0;
    int idle = -1;
    for (size_t i = 0; i < peers.size(); ++i) {
        if (peers[i]->quietFor(std::chrono::milliseconds(200)))
            idle = static_cast<int>(i);
        else
            ++asked;
    }
    EXPECT_EQ(2u, asked);
    ASSERT_NE(-1, idle);
    ASSERT_TRUE(runner.call([&] {
        EXPECT_EQ(2u, manager->Slots());
        manager->takeSlots();
        EXPECT_EQ(2u, manager->Slots());
    }));
}

// Real clients refuse a second connection from a user who still holds one.
TEST_F(DownloadManagerTest, UserKeepsOneConnectionWhichServesItsNextFile) {
    const std::string first = content(300000, 5);
    const std::string second = content(200000, 9);
    const TTHValue firstHash = tthOf(first);
    const TTHValue secondHash = tthOf(second);
    ASSERT_NE(nullptr, add(firstHash, first.size(), "first.bin"));
    addSources(firstHash, {"src"});
    auto peer = connectSource("src");
    ASSERT_TRUE(serve(*peer, firstHash.toBase32(), first,
                      [&] { return manager->getCompletedDownload(firstHash) != nullptr; }));

    // No file of the user is queued any more: the connection stays, unused,
    // and a second one from that user is closed at once.
    ASSERT_TRUE(runner.call([&] { EXPECT_TRUE(manager->HasClient("src")); }));
    EXPECT_TRUE(peer->quietFor(std::chrono::milliseconds(100)));
    Peer another(port);
    another.openAs("src");
    ASSERT_TRUE(another.send("$Direction Upload 5|$Key k|"));
    EXPECT_TRUE(another.closedByEngine());

    // The user's next file goes over the connection it holds, without a
    // connection request.
    const size_t invitedBefore = invited.size();
    ASSERT_NE(nullptr, add(secondHash, second.size(), "second.bin"));
    addSources(secondHash, {"src"});
    ASSERT_TRUE(runner.call([&] { manager->takeSlots(); }));
    ASSERT_TRUE(serve(*peer, secondHash.toBase32(), second,
                      [&] { return manager->getCompletedDownload(secondHash) != nullptr; }));
    EXPECT_EQ(invitedBefore, invited.size());
    EXPECT_EQ(second, readFile(file("second.bin")));
}

// A deleted download's connection goes at once ("DeleteDownload"), from
// its own write event, while its piece is still being asked for. Its
// socket is closed only once epoll has dropped it: the loop's deletion
// from epoll goes by number, and the sync thread opens files (the folder
// it syncs after the ".part" file's removal) that may get that number.
TEST_F(DownloadManagerTest, DeletedDownloadsConnectionIsClosedOnlyOnceEpollHasDroppedIt) {
    const std::string bytes = content(300000, 3);
    const TTHValue hash = tthOf(bytes);
    ASSERT_NE(nullptr, add(hash, bytes.size(), "deleted.bin"));
    addSources(hash, {"src"});
    auto peer = connectSource("src");
    Request request;
    ASSERT_TRUE(parseRequest(peer->command(), request));
    watched_closes::arm();
    ASSERT_TRUE(runner.call([&] { manager->delDownload(hash); }));
    EXPECT_TRUE(peer->closedByEngine());
    EXPECT_TRUE(runner.call([&] { EXPECT_FALSE(manager->HasClient("src")); }));
    EXPECT_EQ(watched_closes::disarm(), std::vector<std::string>{});
}

// The manager's timer does not tick while the test runs: whatever the
// manager does is either a tick the test calls or its answer to a search
// result. Searches go through the search manager to a scripted hub, and
// the test hands in the answers.
class DownloadFreshResultTest : public DownloadManagerTest {
protected:
    DownloadFreshResultTest() { tickInterval = timeval{24 * 3600, 0}; }

    void SetUp() override {
        DownloadManagerTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(runner.call([&] {
            SearchManager* search = SearchManager::instance();
            search->setHubLink(std::make_unique<search_test::ScriptedHub>());
            search->setClock([this] { return searchClock; });
        }));
    }

    DownloadManager::HubAccess hubAccess() override {
        DownloadManager::HubAccess access = DownloadManagerTest::hubAccess();
        access.searchTTH = [](const TTHValue& tth, bool urgent) {
            return SearchManager::instance()->SearchTTH(tth, std::string("engine"), urgent);
        };
        return access;
    }

    // On the loop: the download's search goes out, and these nicks answer
    // it. False when the search did not go out.
    bool answer(const TTHValue& tth, const std::vector<std::string>& nicks) {
        SearchManager* search = SearchManager::instance();
        const std::string id = manager->getDownload(tth)->getSearchId();
        for (int i = 0; i < 600 && search->GetRequestState(id) != SearchRequest::CURRENT; ++i) {
            ++searchClock;
            search->perCycle();
        }
        if (search->GetRequestState(id) != SearchRequest::CURRENT)
            return false;
        for (const std::string& nick : nicks)
            search->SearchResultReceived(
                search_test::result("share\\" + nick + ".bin", tth.toBase32(), nick));
        return true;
    }

    // The search manager's seconds; loop thread only.
    int64_t searchClock = 100000;
};

// The user whose file just ended still holds a free connection: the next
// file found at that user gets a piece over it as soon as the result comes,
// not at the next tick. A paused download waits; a user without a
// connection is asked to connect at once, and then not again before the
// invitation interval is over.
TEST_F(DownloadFreshResultTest, AnswerFromAUserWithAFreeConnectionStartsAPieceAtOnce) {
    const std::string first = content(100000, 3);
    const std::string held = content(150000, 4);
    const std::string next = content(200000, 5);
    const TTHValue firstHash = tthOf(first);
    const TTHValue heldHash = tthOf(held);
    const TTHValue nextHash = tthOf(next);
    ASSERT_NE(nullptr, add(firstHash, first.size(), "first.bin"));
    addSources(firstHash, {"src"});
    auto peer = connectSource("src");
    ASSERT_TRUE(serve(*peer, firstHash.toBase32(), first,
                      [&] { return manager->getCompletedDownload(firstHash) != nullptr; }));

    ASSERT_NE(nullptr, add(heldHash, held.size(), "held.bin"));
    ASSERT_NE(nullptr, add(nextHash, next.size(), "next.bin"));
    ASSERT_TRUE(runner.call([&] {
        ASSERT_TRUE(manager->DownloadPause(heldHash));
        ASSERT_TRUE(answer(heldHash, {"src"}));
        ASSERT_TRUE(answer(nextHash, {"src", "other"}));
        EXPECT_EQ(0u, manager->Slots());
    }));
    ASSERT_TRUE(runner.waitFor([&] { return manager->getDownload(nextHash)->Velmo() == 1; }));
    ASSERT_TRUE(runner.call([&] {
        EXPECT_EQ(1u, manager->Slots());
        EXPECT_EQ(0u, manager->getDownload(heldHash)->Velmo());
        EXPECT_EQ(0u, manager->getSourceCount(heldHash));
        EXPECT_EQ(2u, manager->getSourceCount(nextHash));
        // The new source is asked at once too, and the tick does not ask
        // it again before the invitation interval is over.
        EXPECT_EQ(std::vector<std::string>{"other"}, invited);
        manager->takeSlots();
        EXPECT_EQ(std::vector<std::string>{"other"}, invited);
    }));
    ASSERT_TRUE(serve(*peer, nextHash.toBase32(), next,
                      [&] { return manager->getCompletedDownload(nextHash) != nullptr; }));
    EXPECT_EQ(next, readFile(file("next.bin")));
}

// The users who answered a text search the user made lately (results the
// page has fetched already) are sources of a download or play of that file
// at once: they are asked to connect before the download's own TTH search,
// which the hub's search interval holds back, could go out; that search
// still goes out when the interval allows.
class DownloadRecentResultTest : public DownloadFreshResultTest {
protected:
    DownloadManager::HubAccess hubAccess() override {
        DownloadManager::HubAccess access = DownloadFreshResultTest::hubAccess();
        access.recentResults = [](const TTHValue& tth) {
            return SearchManager::instance()->recentResults(tth);
        };
        return access;
    }
};

TEST_F(DownloadRecentResultTest, FileFoundByATextSearchIsFetchedFromItsAnswererAtOnce) {
    const struct {
        const char* what;
        Download::DownloadPriority priority;
    } cases[] = {{"download", Download::PRIORITY_NORMAL}, {"play", Download::PRIORITY_HIGH}};
    char salt = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string nick = std::string("holder-") + c.what;
        const std::string name = std::string(c.what) + ".bin";
        const std::string bytes = content(120000, ++salt);
        const TTHValue hash = tthOf(bytes);
        invited.clear();
        ASSERT_TRUE(runner.call([&] {
            SearchManager* search = SearchManager::instance();
            const std::string text = search->CustomSearch("ANY", "film", std::string("engine"), true);
            for (int i = 0; i < 600 && search->GetRequestState(text) != SearchRequest::CURRENT; ++i) {
                ++searchClock;
                search->perCycle();
            }
            ASSERT_EQ(SearchRequest::CURRENT, search->GetRequestState(text));
            search->SearchResultReceived(
                search_test::result("share\\film " + std::string(c.what) + ".bin", hash.toBase32(), nick));
            // The page fetches the results: the request no longer holds them.
            ASSERT_EQ(1u, search->GetSearchResults(text, 0).size());
            EXPECT_TRUE(search->DeleteSearchRequest(text));

            Download* download = manager->addDownload(hash, bytes.size(), name, c.priority);
            ASSERT_NE(nullptr, download);
            EXPECT_EQ(1u, manager->getSourceCount(hash));
            EXPECT_EQ(std::vector<std::string>{nick}, invited) << "asked before any tick";
            if (c.priority == Download::PRIORITY_NORMAL)
                manager->takeSlots();
            // The download's own search is queued behind the text search's
            // interval, and goes out once it allows.
            const std::string own = download->getSearchId();
            ASSERT_FALSE(own.empty());
            EXPECT_EQ(SearchRequest::QUEUED, search->GetRequestState(own));
            for (int i = 0; i < 600 && search->GetRequestState(own) != SearchRequest::CURRENT; ++i) {
                ++searchClock;
                search->perCycle();
            }
            EXPECT_EQ(SearchRequest::CURRENT, search->GetRequestState(own));
        }));
        auto peer = connectSource(nick);
        ASSERT_TRUE(serve(*peer, hash.toBase32(), bytes,
                          [&] { return manager->getCompletedDownload(hash) != nullptr; }));
        EXPECT_EQ(bytes, readFile(file(name)));
    }
}

TEST_F(DownloadManagerTest, DownloadFromPeerIsFinishedVerifiedAndShared) {
    startShare();
    const std::string bytes = content(700000, 3);
    const TTHValue hash = tthOf(bytes);
    writeFile(file("movie.avi"), "somebody else's file");
    ASSERT_NE(nullptr, add(hash, bytes.size(), "movie.avi"));
    addSources(hash, {"src"});
    auto peer = connectSource("src");
    ASSERT_TRUE(serve(*peer, hash.toBase32(), bytes, [&] { return manager->getCompletedDownload(hash) != nullptr; }));
    // The name was taken meanwhile: the finished file gets the next one.
    ASSERT_TRUE(runner.call([&] {
        const DownloadInfo* done = manager->getCompletedDownload(hash);
        ASSERT_NE(nullptr, done);
        EXPECT_EQ("movie(1).avi", done->getName());
        EXPECT_FALSE(manager->getDownload(hash));
    }));
    EXPECT_EQ("somebody else's file", readFile(file("movie.avi")));
    EXPECT_EQ(bytes, readFile(file("movie(1).avi")));
    EXPECT_FALSE(exists(file("movie.avi.part")));
    EXPECT_TRUE(runner.waitFor([&] { return ShareManager::instance()->getFileSize(hash) == static_cast<int64_t>(bytes.size()); }));
    EXPECT_FALSE(exists(VirtualFileSerializer::InfoFile(hash)));
}

TEST_F(DownloadManagerTest, WrongBytesAreNotASuccess) {
    startShare();
    const std::string good = content(300000, 1);
    const std::string bad = content(300000, 2);
    const TTHValue hash = tthOf(good);
    ASSERT_NE(nullptr, add(hash, good.size(), "clip.avi"));
    addSources(hash, {"liar"});
    auto peer = connectSource("liar");
    // The manager lists it again once the hash check has failed.
    ASSERT_TRUE(serve(*peer, hash.toBase32(), bad, [&] {
        const Download* back = manager->getDownload(hash);
        return manager->getCompletedDownload(hash) || (back && back->Priority() == Download::PRIORITY_PAUSE);
    }));
    ASSERT_TRUE(runner.waitFor([&] { return manager->getDownload(hash) != nullptr; }));
    ASSERT_TRUE(runner.call([&] {
        EXPECT_FALSE(manager->getCompletedDownload(hash));
        Download* download = manager->getDownload(hash);
        EXPECT_EQ(Download::PRIORITY_PAUSE, download->Priority());
        EXPECT_EQ(VerifyDownloadTask::MISMATCH_ERROR, manager->errorText(download));
        EXPECT_NE(std::string::npos, manager->GetDownloadListXML().find("<Error>TTH mismatch</Error>"));
        EXPECT_EQ(-1, ShareManager::instance()->getFileSize(hash));
        EXPECT_EQ("clip.avi", download->getName());
    }));
    EXPECT_FALSE(exists(file("clip.avi")));
    EXPECT_TRUE(exists(file("clip.avi.part")));
    // Continuing fetches it again.
    ASSERT_TRUE(runner.call([&] {
        EXPECT_TRUE(manager->DownloadContinue(hash));
        EXPECT_EQ("", manager->errorText(manager->getDownload(hash)));
    }));
}

// A queue saved by an older engine may hold a name with bidirectional
// controls: it is listed without them and finished under the name without
// them, which is then checked and shared.
struct SavedName {
    const char* label;
    const char* saved;
    const char* finished;
};

void PrintTo(const SavedName& aName, std::ostream* aOut) {
    *aOut << aName.label;
}

class DownloadCompleteAtLoadTest : public DownloadManagerTest,
                                   public ::testing::WithParamInterface<SavedName> {};

TEST_P(DownloadCompleteAtLoadTest, IsFinishedUnderAPlainName) {
    const std::string saved = GetParam().saved;
    const std::string finished = GetParam().finished;
    startShare();
    const std::string bytes = content(1000, 5);
    const TTHValue hash = tthOf(bytes);
    ASSERT_TRUE(runner.call([&] {
        manager->Stop();
        DownloadManager::deleteInstance();
    }));
    writeFile(file(saved + ".part"), bytes);
    File::ensureDirectory(home.incomplete());
    writeFile(VirtualFileSerializer::InfoFile(hash),
              SimpleXML::utf8Header + "<File tth=\"" + hash.toBase32() +
                  "\"><Size>1000</Size><Chunks><Chunk offset=\"0\" size=\"1000\"/></Chunks></File>");
    writeFile(home.incomplete() + "downloads.xml",
              SimpleXML::utf8Header + "<Downloads><Download tth=\"" + hash.toBase32() +
                  "\" size=\"1000\" path=\"" + home.downloads() + "\" name=\"" + saved +
                  "\" priority=\"pause\" time_sec=\"1\" time_usec=\"0\"/></Downloads>");
    ASSERT_TRUE(runner.call([&] {
        manager = DownloadManager::instance();
        manager->setClock([this] { return clockNow; });
        manager->Start(&poller);
        client->setDownloadManager(manager);
        EXPECT_NE(std::string::npos,
                  manager->GetDownloadListXML().find("<FileName>" + finished + "</FileName>"));
        manager->takeSlots();
        EXPECT_FALSE(manager->getDownload(hash));
        const DownloadInfo* done = manager->getCompletedDownload(hash);
        ASSERT_TRUE(done);
        EXPECT_EQ(finished, done->getName());
    }));
    EXPECT_EQ(bytes, readFile(file(finished)));
    EXPECT_FALSE(exists(file(saved + ".part")));
    if (saved != finished) {
        EXPECT_FALSE(exists(file(saved)));
    }
    EXPECT_TRUE(runner.waitFor([&] { return ShareManager::instance()->getFileSize(hash) == 1000; }));
}

INSTANTIATE_TEST_SUITE_P(Names, DownloadCompleteAtLoadTest,
                         ::testing::Values(SavedName{"Plain", "done.avi", "done.avi"},
                                           SavedName{"WithOverride", "old\u202Egpj.exe", "oldgpj.exe"}),
                         [](const ::testing::TestParamInfo<SavedName>& info) {
                             return std::string(info.param.label);
                         });

// The engine stops while a large finished download (512 MiB, mostly holes) is
// being checked: the stop ends within a block of the hash instead of after
// the whole file, and the cut-short check counts neither as good nor as bad:
// the file stays under its final name, unshared and out of the queue. The
// next start (new managers, as a new engine run makes them) lists the file
// as completed again and checks it to the end, which shares it; the start
// after that has nothing left to check.
TEST_F(DownloadManagerTest, StopDuringTheCheckOfAFinishedDownloadEndsAtOnceAndTheNextStartChecksItAgain) {
    const int64_t size = int64_t(512) << 20;
    const std::string part = file("big.bin.part");
    const std::string done = file("big.bin");
    ASSERT_TRUE(writeIntoSparseFile(part, size, size / 2, "the middle of the film"));
    const TTHValue hash(SparseTigerTree(part).rootBase32());
    ASSERT_TRUE(hash.Valid());
    const std::string sizeText = std::to_string(size);

    auto stopEngine = [&] {
        ShareManager::instance()->Stop();
        manager->Stop();
    };
    // What the engine's start makes anew and starts, in its order.
    auto startEngine = [&] {
        DownloadManager::deleteInstance();
        ShareManager::deleteInstance();
        manager = DownloadManager::instance();
        manager->setHubAccess(hubAccess());
        manager->setClock([this] { return clockNow; });
        manager->Start(&poller);
        client->setDownloadManager(manager);
        ShareManager::instance()->Start(&poller);
        shareStarted = true;
        manager->takeSlots();
    };

    ASSERT_TRUE(runner.call([&] { manager->Stop(); }));
    File::ensureDirectory(home.incomplete());
    writeFile(VirtualFileSerializer::InfoFile(hash),
              SimpleXML::utf8Header + "<File tth=\"" + hash.toBase32() + "\"><Size>" + sizeText +
                  "</Size><Chunks><Chunk offset=\"0\" size=\"" + sizeText + "\"/></Chunks></File>");
    writeFile(home.incomplete() + "downloads.xml",
              SimpleXML::utf8Header + "<Downloads><Download tth=\"" + hash.toBase32() +
                  "\" size=\"" + sizeText + "\" path=\"" + home.downloads() +
                  "\" name=\"big.bin\" priority=\"normal\" time_sec=\"1\" time_usec=\"0\"/></Downloads>");
    ASSERT_TRUE(runner.call(startEngine));
    ASSERT_TRUE(OpenFileProbe::waitForReading(::getpid(), done, std::chrono::seconds(30)));

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(runner.call(stopEngine, std::chrono::seconds(60)));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_EQ(-1, OpenFileProbe::readPosition(::getpid(), done));
    // The stopped check has reported back on the loop (posted before the
    // share thread ended): nothing was concluded from it.
    ASSERT_TRUE(runner.call([&] {
        EXPECT_TRUE(manager->getCompletedDownload(hash));
        EXPECT_FALSE(manager->getDownload(hash));
        EXPECT_EQ(-1, ShareManager::instance()->getFileSize(hash));
    }));
    EXPECT_TRUE(exists(done));
    EXPECT_FALSE(exists(part));
    EXPECT_EQ(size, SparseTigerTree(done).fileSize());

    ASSERT_TRUE(runner.call([&] {
        startEngine();
        const DownloadInfo* again = manager->getCompletedDownload(hash);
        ASSERT_NE(nullptr, again);
        EXPECT_EQ("big.bin", again->getName());
        EXPECT_EQ(static_cast<uint64_t>(size), again->getSize());
        EXPECT_FALSE(manager->getDownload(hash));
    }));
    // A niced share thread on a busy machine may take a while over it.
    EXPECT_TRUE(runner.waitFor([&] { return ShareManager::instance()->getFileSize(hash) == size; },
                               std::chrono::seconds(100)));
    EXPECT_FALSE(exists(part));

    ASSERT_TRUE(runner.call([&] {
        stopEngine();
        startEngine();
        EXPECT_FALSE(manager->getCompletedDownload(hash));
        EXPECT_FALSE(manager->getDownload(hash));
        EXPECT_EQ(size, ShareManager::instance()->getFileSize(hash));
    }));
}

} // namespace
