/*
 * Checks that the download queue is saved to its XML queue file and read back when a DownloadList
 * is built. It covers order and priority rules, entries that cannot be loaded, held downloads and
 * their error text, and damaged queue or chunk state files. Each test prepares files under a
 * DownloadTestHome (".part" data files, chunk state files at VirtualFileSerializer::InfoFile, the
 * queue file). It then builds a new list through load() and inspects the list's rows, its
 * Unloaded() entries and the queue file as rewritten. The list is handed raw Download pointers,
 * and the fixture's owned vector is what deletes them.
 */
#include "downloads/DownloadListSerializer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "File.h"
#include "SimpleXML.h"
#include "downloads/DownloadList.h"
#include "support/ChunkTestSupport.h"
#include "support/DownloadTestHome.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/VirtualFileSerializer.h"

using namespace chunk_test;

namespace {

class DownloadListSerializerTest : public ::testing::Test {
protected:
    // The home's downloads folder as a directory Path, used as the folder of every download the
    // tests create.
    Path folder() const { return Path(home.downloads(), Path::TYPE_DIR); }
    std::string queueFile() const { return DownloadListSerializer::QueueFile(); }

    // Loads a queue as the engine's start does; the fixture owns what it made.
    std::unique_ptr<DownloadList> load() {
        // Building a DownloadList reads the queue file. Each download it yields goes into owned,
        // so it is deleted when the test ends or when a test clears owned.
        auto list = std::make_unique<DownloadList>();
        for (Download* download : *list)
            owned.emplace_back(download);
        return list;
    }

    // Renders each row as "name:priority" in list order, so one comparison checks both order and
    // priority.
    static std::vector<std::string> names(const DownloadList& aList) {
        std::vector<std::string> result;
        for (const Download* download : aList)
            result.push_back(download->getName() + ":" +
                             Download::PriorityToString(download->Priority()));
        return result;
    }

    std::string entry(const std::string& aTTH, const std::string& aSize, const std::string& aPath,
                      const std::string& aName, const std::string& aPriority,
                      const std::string& aSec) const {
        // Values are pasted in unescaped and time_usec is always 7, so a test can write any text,
        // including malformed sizes, hashes and names.
        return "<Download tth=\"" + aTTH + "\" size=\"" + aSize + "\" path=\"" + aPath +
               "\" name=\"" + aName + "\" priority=\"" + aPriority + "\" time_sec=\"" + aSec +
               "\" time_usec=\"7\"/>";
    }

    void writeQueue(const std::string& aEntries) {
        // Called with the queue file's own path before the file is written. The file holds the XML
        // header and a single Downloads root around the given entries.
        File::ensureDirectory(queueFile());
        writeFile(queueFile(), SimpleXML::utf8Header + "<Downloads>" + aEntries + "</Downloads>");
    }

    // The attributes of every entry of the queue file, in file order.
    std::vector<DownloadList::RawEntry> fileEntries() const {
        // Parses into an empty root tag. Its first child is the Downloads element, whose children
        // are the entries.
        SimpleXML::Tag root("", std::string(), nullptr);
        SimpleXML::TagReader reader(&root);
        SimpleXMLReader(&reader).fromXML(readFile(queueFile()));
        std::vector<DownloadList::RawEntry> result;
        for (const auto& tag : root.children.front()->children)
            result.push_back(tag->attribs);
        return result;
    }

    // Folder tree the tests write into; downloads(), incomplete() and path() give its folders.
    DownloadTestHome home;
    // Owner of every Download a test makes or a load yields; clearing it deletes them.
    std::vector<std::unique_ptr<Download>> owned;
};

} // namespace

TEST_F(DownloadListSerializerTest, QueueSurvivesARestartWithItsOrderAndPriorityRules) {
    {
        // Each Add leaves the queue file written before the second list is built. Leaving the
        // scope ends this list but not the downloads, which stay in owned.
        DownloadList first;
        const std::pair<const char*, Download::DownloadPriority> made[] = {
            {"a", Download::PRIORITY_NORMAL},
            {"b", Download::PRIORITY_HIGH},
            {"c", Download::PRIORITY_LOW},
            {"d", Download::PRIORITY_PAUSE},
            {"e", Download::PRIORITY_NORMAL}};
        // The expected order sorts by priority, then by older added time within one: a (100)
        // before e (300), and c (50) before b (200) once b is low.
        const time_t seconds[] = {100, 200, 50, 10, 300};
        for (int i = 0; i < 5; ++i) {
            owned.push_back(std::make_unique<Download>(tth(i + 1), made[i].first, 1000 + i,
                                                       timeval{seconds[i], 40 + i}, made[i].second,
                                                       folder()));
            first.Add(owned.back().get());
        }
        // Stopping the engine does not delete downloads; the next start
        // finds their files still open here, which changes nothing.
    }
    auto second = load();
    // "high" was being played: it comes back as "low".
    EXPECT_EQ(names(*second),
              (std::vector<std::string>{"a:normal", "e:normal", "c:low", "b:low", "d:pause"}));
    // b was made with index 1: size 1000+1, time {200, 40+1} and the home's downloads folder, so
    // each field is checked after the round trip.
    const Download* b = second->Get(tth(2));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->getSize(), 1001u);
    EXPECT_EQ(b->addedTime().tv_sec, 200);
    EXPECT_EQ(b->addedTime().tv_usec, 41);
    EXPECT_EQ(b->getPath(), folder());
    // All five load, none is set aside, and the rewritten file still lists five.
    EXPECT_TRUE(second->Unloaded().empty());
    EXPECT_EQ(fileEntries().size(), 5u);
}

TEST_F(DownloadListSerializerTest, BadEntriesAreSkippedAndKeptInTheFile) {
    const std::string dir = home.downloads();
    // Makes "dir.avi.part" a directory, so the "dir.avi" entry cannot have its data file there.
    ASSERT_EQ(::mkdir((dir + "dir.avi.part").c_str(), 0700), 0);
    writeFile(home.path() + "plainfile", "not a folder");
    std::string lowercase = tth(10).toBase32();
    lowercase[0] = 'q';
    // Each bad entry has one unloadable value: size 0, a non-numeric size, a hash one character
    // short, a hash whose first character is 'q', an empty path, a name that leaves the folder,
    // and a name whose ".part" is a directory.
    const std::vector<std::string> bad = {
        entry(tth(2).toBase32(), "0", dir, "zero.avi", "normal", "1"),
        entry(tth(3).toBase32(), "12abc", dir, "text.avi", "normal", "1"),
        entry(tth(4).toBase32().substr(1), "1000", dir, "short.avi", "normal", "1"),
        entry(lowercase, "1000", dir, "lower.avi", "normal", "1"),
        entry(tth(5).toBase32(), "1000", "", "nofolder.avi", "normal", "1"),
        entry(tth(6).toBase32(), "1000", dir, "../evil", "normal", "1"),
        entry(tth(7).toBase32(), "1000", dir, "dir.avi", "normal", "1"),
    };
    std::string text = entry(tth(1).toBase32(), "1000", dir, "one.avi", "normal", "100");
    for (const std::string& b : bad)
        text += b;
    // Second entry for tth(1). The expectations drop it entirely: it is not a row, not in
    // Unloaded, not in the saved file (3 rows + 7 kept = 10), and no ".part" is made for it.
    text += entry(tth(1).toBase32(), "1000", dir, "duplicate.avi", "normal", "5");
    // "high" comes back as "low" and the unrecognised "urgent" as "normal". That gives one
    // (normal, 100), three (normal, 200), then two (low).
    text += entry(tth(11).toBase32(), "1000", dir, "two.avi", "high", "50");
    text += entry(tth(12).toBase32(), "1000", dir, "three.avi", "urgent", "200");
    writeQueue(text);
    // original[0] is one.avi, so the bad entries are original[1..7], compared against Unloaded in
    // file order.
    const std::vector<DownloadList::RawEntry> original = fileEntries();

    auto list = load();
    const std::vector<std::string> good{"one.avi:normal", "three.avi:normal", "two.avi:low"};
    EXPECT_EQ(names(*list), good);
    ASSERT_EQ(list->Unloaded().size(), bad.size());
    for (size_t i = 0; i < bad.size(); ++i)
        EXPECT_EQ(list->Unloaded()[i], original[i + 1]) << "bad entry " << i;
    // "../evil" taken from the downloads folder would land in home.path(); nothing may be created
    // there.
    EXPECT_FALSE(exists(home.path() + "evil.part"));
    EXPECT_FALSE(exists(dir + "duplicate.avi.part"));

    // The file now holds the queue and, after it, every entry kept aside.
    std::vector<DownloadList::RawEntry> saved = fileEntries();
    // The saved file lists the 3 loaded rows first, then the 7 kept entries in their original
    // order.
    ASSERT_EQ(saved.size(), good.size() + bad.size());
    for (size_t i = 0; i < bad.size(); ++i)
        EXPECT_EQ(saved[good.size() + i], original[i + 1]);

    // A restart loses nothing either.
    auto again = load();
    // Reloading the rewritten file gives the same rows and kept entries and writes it back
    // unchanged.
    EXPECT_EQ(names(*again), good);
    EXPECT_EQ(again->Unloaded(), list->Unloaded());
    EXPECT_EQ(fileEntries(), saved);
}

TEST_F(DownloadListSerializerTest, QueuedAgainTheKeptEntryIsReplaced) {
    // The "../x.avi" name makes this entry a kept one. Adding a download with the same hash must
    // then drop it from Unloaded and leave one entry in the file.
    writeQueue(entry(tth(1).toBase32(), "1000", home.downloads(), "../x.avi", "normal", "1"));
    auto list = load();
    ASSERT_EQ(list->Unloaded().size(), 1u);

    owned.push_back(std::make_unique<Download>(tth(1), "x.avi", 1000, timeval{2, 0},
                                               Download::PRIORITY_NORMAL, folder()));
    list->Add(owned.back().get());
    EXPECT_TRUE(list->Unloaded().empty());
    const auto saved = fileEntries();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(DownloadList::tthOf(saved[0]), tth(1).toBase32());
}

// The download manager finishes it (final name, completed list, hash check);
// dropping it would leave a finished file behind as a stray ".part".
TEST_F(DownloadListSerializerTest, DownloadCompleteAtLoadIsKeptForFinishing) {
    // A full-size data file and a state file whose one chunk covers 0 to 1000 make the download
    // complete before the list is built.
    const std::vector<uint8_t> bytes = pattern(0, 1000);
    writeFile(home.downloads() + "done.avi.part", std::string(bytes.begin(), bytes.end()));
    File::ensureDirectory(home.incomplete());
    const std::string state = VirtualFileSerializer::InfoFile(tth(1));
    writeFile(
        state,
        SimpleXML::utf8Header + "<File tth=\"" + tth(1).toBase32() +
            "\"><Size>1000</Size><Chunks><Chunk offset=\"0\" size=\"1000\"/></Chunks></File>");
    writeQueue(entry(tth(1).toBase32(), "1000", home.downloads(), "done.avi", "normal", "1"));

    auto list = load();
    EXPECT_EQ(names(*list), (std::vector<std::string>{"done.avi:normal"}));
    ASSERT_TRUE(list->Get(tth(1)));
    EXPECT_TRUE(list->Get(tth(1))->isCompleted());
    // The ".part" stays in place so the download can still be finished.
    EXPECT_TRUE(exists(home.downloads() + "done.avi.part"));
    EXPECT_EQ(fileEntries().size(), 1u);
}

TEST_F(DownloadListSerializerTest, DownloadWhoseFileIsInErrorLoadsPaused) {
    // A data file that cannot be made: its folder's place holds a file.
    VirtualFileManager* manager = VirtualFileManager::instance();
    writeFile(home.downloads() + "blocker", "");
    // Opened by the test for the hash and size the queue entry names, and kept open across load().
    // The queued "high" is expected back as "pause".
    _VirtualFileHandle* broken = manager->Open(
        tth(1), 1000, Path(home.downloads() + "blocker/err.avi.part", Path::TYPE_FILE), false);
    ASSERT_TRUE(broken);
    ASSERT_TRUE(manager->Error(broken));
    writeQueue(entry(tth(1).toBase32(), "1000", home.downloads(), "err.avi", "high", "1"));

    auto list = load();
    EXPECT_EQ(names(*list), (std::vector<std::string>{"err.avi:pause"}));
    EXPECT_TRUE(list->Get(tth(1))->isError());
    // The loaded downloads are deleted before the test's own handle is closed.
    owned.clear();
    manager->Close(broken);
}

TEST_F(DownloadListSerializerTest, UnreadableQueueFileIsKeptAsideAndNotOverwrittenAtLoad) {
    File::ensureDirectory(queueFile());
    // Cut inside an attribute, so the queue file cannot be parsed.
    const std::string broken = SimpleXML::utf8Header + "<Downloads><Download tth=\"";
    writeFile(queueFile(), broken);
    // Stderr is captured around the load so the message can be checked for the file's path.
    testing::internal::CaptureStderr();
    auto list = load();
    const std::string said = testing::internal::GetCapturedStderr();
    // No rows load, the file is not overwritten with the empty queue, and a copy sits beside it
    // with ".bad".
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(readFile(queueFile()), broken);
    EXPECT_EQ(readFile(queueFile() + ".bad"), broken);
    EXPECT_NE(said.find(queueFile()), std::string::npos) << said;
}

// A chunk state file cut short at the end of its text does not cost the
// download its queue entry or its data file: the whole entries before the
// cut still count, the rest is fetched again.
TEST_F(DownloadListSerializerTest, DownloadWithAStateFileCutShortKeepsItsEntryItsDataAndItsWholeChunks) {
    const std::string part = home.downloads() + "film.avi.part";
    File::ensureDirectory(part);
    const std::string bytes(1000, 'f');
    writeFile(part, bytes);
    const std::string state = VirtualFileSerializer::InfoFile(tth(1));
    File::ensureDirectory(state);
    // Chunks cover 0 to 100, 300 to 500 and 600 to 700 of the 1000 bytes.
    const std::string whole = SimpleXML::utf8Header + "<File tth=\"" + tth(1).toBase32() +
                              "\"><Size>1000</Size><Chunks><Chunk offset=\"0\" size=\"100\"/>"
                              "<Chunk offset=\"300\" size=\"200\"/><Chunk offset=\"600\" size=\"100\"/>"
                              "</Chunks></File>";
    // find returns the index of the quote before 600, and +3 keeps the quote, '6' and '0'. The
    // text ends inside the third chunk's offset, so only the first two chunks are whole: 100 + 200
    // = 300 bytes.
    const std::string cut = whole.substr(0, whole.find("\"600\"") + 3);
    writeFile(state, cut);
    writeQueue(entry(tth(1).toBase32(), "1000", home.downloads(), "film.avi", "normal", "1"));

    testing::internal::CaptureStderr();
    auto list = load();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(names(*list), (std::vector<std::string>{"film.avi:normal"}));
    ASSERT_TRUE(list->Get(tth(1)));
    EXPECT_EQ(list->Get(tth(1))->downloadedSize(), 300u);
    // The data file is untouched. The cut state file is copied to ".bad" and its path is reported
    // on stderr.
    EXPECT_EQ(readFile(part), bytes);
    EXPECT_EQ(readFile(state + ".bad"), cut);
    EXPECT_NE(said.find(state), std::string::npos) << said;
    EXPECT_EQ(fileEntries().size(), 1u);
}

namespace {

// How a queued download's folder reaches the folder `real` that holds its
// ".part": the path queued for it.
struct FolderAwayCase {
    // Label shown by SCOPED_TRACE for the round.
    const char* what;
    // Takes the real folder, ending in '/', and returns the folder written into the queue entry,
    // also ending in '/'.
    std::function<std::string(const std::string& aReal)> queuedPath;
};

} // namespace

// A download whose folder is away at a start (renamed away, a disk not
// mounted under a link that now dangles) is a row of the queue, held with
// "The download folder is not available: <folder>", and nothing is made
// there; its entry and state file stay. Brought back, one "continue" goes
// on from the bytes listed.
TEST_F(DownloadListSerializerTest, ADownloadWhoseFolderIsAwayIsListedHeldAndGoesOnWhenItIsBack) {
    const std::string base = home.path();
    // The queued folder is the real folder itself, a symlink to it that dangles once real is
    // renamed, or a subfolder that goes away with its parent.
    const FolderAwayCase cases[] = {
        {"the folder renamed away", [](const std::string& aReal) { return aReal; }},
        {"a link into a disk that is not mounted",
         [&](const std::string& aReal) {
             const std::string link = base + "link";
             // Fails the round if the link cannot be made.
             EXPECT_EQ(::symlink(aReal.c_str(), link.c_str()), 0);
             return link + "/";
         }},
        {"a folder on the way renamed away",
         [](const std::string& aReal) { return aReal + "deeper/"; }},
    };
    // round numbers the hash (40, 41, 42) and the real folder (away0, away1, away2). It is read
    // for the hash before the folder name increments it.
    int round = 0;
    for (const FolderAwayCase& c : cases) {
        SCOPED_TRACE(c.what);
        const TTHValue id = tth(40 + round);
        const std::string real = base + "away" + std::to_string(round++) + "/";
        File::ensureDirectory(real);
        const std::string queued = c.queuedPath(real);
        const std::string part = queued + "film.avi.part";
        // Run on the queued path: for the link case the folder is reached through the link, and
        // for the deeper case "deeper" ends up inside real.
        File::ensureDirectory(part);
        const std::string bytes(1000, 'f');
        writeFile(part, bytes);
        const std::string state = VirtualFileSerializer::InfoFile(id);
        File::ensureDirectory(state);
        const std::string listing = SimpleXML::utf8Header + "<File tth=\"" + id.toBase32() +
                                    "\"><Size>1000</Size><Chunks><Chunk offset=\"0\" size=\"300\"/>"
                                    "</Chunks></File>";
        writeFile(state, listing);
        writeQueue(entry(id.toBase32(), "1000", queued, "film.avi", "normal", "1"));
        // Every round moves its real folder to the same "aside" name and moves it back before the
        // next round.
        const std::string aside = base + "aside";
        ASSERT_EQ(::rename(real.c_str(), aside.c_str()), 0);

        // Deletes the downloads left from earlier, so the load works from the queue file alone.
        owned.clear();
        auto list = load();
        EXPECT_EQ(names(*list), (std::vector<std::string>{"film.avi:pause"}));
        EXPECT_TRUE(list->Unloaded().empty());
        Download* download = list->Get(id);
        ASSERT_TRUE(download);
        EXPECT_TRUE(download->isError());
        // The text names the queued folder without its trailing slash; in the link case that is
        // base + "link".
        EXPECT_EQ(download->getErrorText(),
                  "The download folder is not available: " + queued.substr(0, queued.size() - 1));
        // The load must not recreate the folder that is away, which is also the link case's
        // target.
        EXPECT_FALSE(exists(real)) << "the start made the folder that is away";
        EXPECT_EQ(readFile(state), listing);
        const std::vector<DownloadList::RawEntry> saved = fileEntries();
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(DownloadList::tthOf(saved[0]), id.toBase32());

        ASSERT_EQ(::rename(aside.c_str(), real.c_str()), 0);
        // With the folder back, Reopen clears the error and takes up the 300 bytes the state file
        // listed, with the data unchanged.
        download->Reopen();
        EXPECT_FALSE(download->isError()) << download->getErrorText();
        EXPECT_EQ(download->downloadedSize(), 300u);
        EXPECT_EQ(readFile(part), bytes);
        // Removed from the list and deleted before the next round writes its own queue.
        list->Del(download);
        owned.clear();
    }
}

// Why a download is held survives a start: its text is in the queue file,
// and the download comes back paused with it until "continue" opens its
// file again. A queue file of an older engine (no "error") loads as before,
// and a complete file's end is taken up again rather than held.
TEST_F(DownloadListSerializerTest, AHeldDownloadShowsWhyAfterAStart) {
    // Error text set on held.avi only; paused.avi is paused without one.
    const std::string lost =
        "The data file was deleted or replaced: " + home.downloads() + "held.avi.part";
    {
        DownloadList first;
        owned.push_back(std::make_unique<Download>(tth(1), "held.avi", 1000, timeval{1, 0},
                                                   Download::PRIORITY_PAUSE, folder()));
        owned.back()->setError(lost);
        first.Add(owned.back().get());
        owned.push_back(std::make_unique<Download>(tth(2), "paused.avi", 1000, timeval{2, 0},
                                                   Download::PRIORITY_PAUSE, folder()));
        first.Add(owned.back().get());
    }
    owned.clear();
    // Joins the "error" attribute of every saved entry, so the check fails if paused.avi also got
    // one or held.avi's text changed.
    std::string kept;
    for (const DownloadList::RawEntry& raw : fileEntries())
        for (const auto& attribute : raw)
            if (attribute.first == "error")
                kept += attribute.second;
    EXPECT_EQ(kept, lost);

    auto list = load();
    EXPECT_EQ(names(*list), (std::vector<std::string>{"held.avi:pause", "paused.avi:pause"}));
    ASSERT_TRUE(list->Get(tth(1)) && list->Get(tth(2)));
    EXPECT_TRUE(list->Get(tth(1))->isError());
    EXPECT_EQ(list->Get(tth(1))->getErrorText(), lost);
    EXPECT_FALSE(list->Get(tth(2))->isError());
    // Reopen is expected to clear the held state that the load restored.
    list->Get(tth(1))->Reopen();
    EXPECT_FALSE(list->Get(tth(1))->isError());
    // Deletes the downloads, then the list, before the older-style queue file is written.
    owned.clear();
    list.reset();

    // An older queue file, and a held download whose file is complete.
    const std::vector<uint8_t> whole = pattern(0, 1000);
    writeFile(home.downloads() + "done.avi.part", std::string(whole.begin(), whole.end()));
    writeFile(
        VirtualFileSerializer::InfoFile(tth(3)),
        SimpleXML::utf8Header + "<File tth=\"" + tth(3).toBase32() +
            "\"><Size>1000</Size><Chunks><Chunk offset=\"0\" size=\"1000\"/></Chunks></File>");
    // paused.avi has no "error" attribute. done.avi carries one, but its data file and state file
    // are complete.
    writeQueue(entry(tth(2).toBase32(), "1000", home.downloads(), "paused.avi", "pause", "2") +
               "<Download tth=\"" + tth(3).toBase32() + "\" size=\"1000\" path=\"" +
               home.downloads() +
               "\" name=\"done.avi\" priority=\"pause\" time_sec=\"3\" time_usec=\"0\" "
               "error=\"Unable to rename the finished file: Read-only file system\"/>");
    auto older = load();
    // Both are paused, yet neither is in error: a complete download's saved error text is not
    // restored.
    EXPECT_EQ(names(*older), (std::vector<std::string>{"paused.avi:pause", "done.avi:pause"}));
    for (const Download* download : *older)
        EXPECT_FALSE(download->isError())
            << download->getName() << ": " << download->getErrorText();
}
