#include "downloads/UnverifiedDownloadList.h"

#include <gtest/gtest.h>

#include <string>

#include "File.h"
#include "SimpleXML.h"
#include "downloads/DownloadInfo.h"
#include "support/ChunkTestSupport.h"
#include "support/DownloadTestHome.h"

using namespace chunk_test;

namespace {

class UnverifiedDownloadListTest : public ::testing::Test {
protected:
    UnverifiedDownloadListTest() { File::ensureDirectory(home.incomplete()); }

    void writeList(const std::string& aEntries) {
        writeFile(UnverifiedDownloadList::ListFile(),
                  SimpleXML::utf8Header + "<Unverified>" + aEntries + "</Unverified>");
    }

    std::string entry(const std::string& aTTH, const std::string& aName, const std::string& aSize,
                      const std::string& aPath) const {
        return "<Download tth=\"" + aTTH + "\" size=\"" + aSize + "\" path=\"" + aPath +
               "\" name=\"" + aName + "\" time_sec=\"7\" time_usec=\"8\"/>";
    }

    static UnverifiedDownloadList loaded() {
        UnverifiedDownloadList list;
        list.load();
        return list;
    }

    DownloadTestHome home;
};

// The list names files the engine renames and hashes: only entries the
// download manager could have written come back, one per TTH.
TEST_F(UnverifiedDownloadListTest, LoadKeepsOnlyEntriesThatNameAPlainFileInAFolder) {
    const std::string folder = home.downloads();
    const std::string good = tth(1).toBase32();
    std::string entries = entry(good, "film.avi", "1000", folder);
    const struct {
        const char* what;
        std::string tth, name, size, path;
    } refused[] = {
        {"a TTH of 38 characters", good.substr(1), "a.avi", "1000", folder},
        {"a TTH outside base32", std::string(38, 'Q') + "1", "a.avi", "1000", folder},
        {"a name that climbs out", tth(2).toBase32(), "../a.avi", "1000", folder},
        {"a name with a folder", tth(3).toBase32(), "sub/a.avi", "1000", folder},
        {"no name", tth(4).toBase32(), "", "1000", folder},
        {"size 0", tth(5).toBase32(), "a.avi", "0", folder},
        {"size not a number", tth(6).toBase32(), "a.avi", "12x", folder},
        {"no folder", tth(7).toBase32(), "a.avi", "1000", ""},
        {"the same TTH again", good, "other.avi", "1000", folder},
    };
    for (const auto& c : refused)
        entries += entry(c.tth, c.name, c.size, c.path);
    writeList(entries + "<Other tth=\"" + tth(8).toBase32() + "\"/>");

    const UnverifiedDownloadList list = loaded();
    ASSERT_EQ(1u, list.entries().size());
    const UnverifiedDownloadList::Entry& kept = list.entries().front();
    EXPECT_EQ(good, kept.tth.toBase32());
    EXPECT_EQ("film.avi", kept.name);
    EXPECT_EQ(1000u, kept.size);
    EXPECT_EQ(folder, kept.folder.nativePath());
    EXPECT_EQ(7, kept.added.tv_sec);
    EXPECT_EQ(8, kept.added.tv_usec);
}

// A kill during a save leaves its temporary beside the list: the load
// removes it and keeps the list itself as it was.
TEST_F(UnverifiedDownloadListTest, LoadRemovesWhatASaveCutShortLeftAndKeepsTheList) {
    const std::string good = tth(1).toBase32();
    writeList(entry(good, "film.avi", "1000", home.downloads()));
    const std::string list = readFile(UnverifiedDownloadList::ListFile());
    const std::string leftover = UnverifiedDownloadList::ListFile() + ".new";
    writeFile(leftover, SimpleXML::utf8Header + "<Unverified><Down");

    ASSERT_EQ(1u, loaded().entries().size());
    EXPECT_FALSE(exists(leftover));
    EXPECT_EQ(list, readFile(UnverifiedDownloadList::ListFile()));
}

// Every change reaches the file at once; an older check of a file that
// finished again under another name leaves the newer entry listed.
TEST_F(UnverifiedDownloadListTest, ChangesAreSavedAtOnceAndAnOlderCheckLeavesANewerEntry) {
    const Path folder(home.downloads(), Path::TYPE_DIR);
    UnverifiedDownloadList list;
    list.load();
    list.add(DownloadInfo(tth(1), "film.avi", 1000, timeval{5, 6}, folder));
    list.add(DownloadInfo(tth(2), "song.mp3", 300, timeval{5, 6}, folder));
    EXPECT_EQ(2u, loaded().entries().size());

    list.add(DownloadInfo(tth(1), "film(1).avi", 1000, timeval{9, 0}, folder));
    list.remove(tth(1), "film.avi");
    list.remove(tth(2), "song.mp3");
    const UnverifiedDownloadList saved = loaded();
    ASSERT_EQ(1u, saved.entries().size());
    EXPECT_EQ("film(1).avi", saved.entries().front().name);
    EXPECT_EQ(9, saved.entries().front().added.tv_sec);

    list.remove(tth(1), "film(1).avi");
    EXPECT_TRUE(loaded().entries().empty());
}

// The record of the file the end placed (with its disk's lasting identity)
// comes back from the list, so that a start can tell that file from one
// put at its name since; an older list without it still loads, with no
// record, as does one with a part missing, and one without the identity
// with the rest of the record, whose device number alone then tells.
TEST_F(UnverifiedDownloadListTest, ThePlacedFilesStampSurvivesARestartAndOlderListsStillLoad) {
    const Path folder(home.downloads(), Path::TYPE_DIR);
    File::Stamp placed;
    placed.device = 2049;
    placed.inode = 1234567;
    placed.size = 1000;
    placed.modifiedNanoseconds = 1700000000123456789;
    placed.changedNanoseconds = 1700000000987654321;
    placed.volumeRead = true;
    placed.volume = "f071f761af9443c3bac9cdbb62cc7eac";
    UnverifiedDownloadList list;
    list.load();
    list.add(DownloadInfo(tth(1), "film.avi", 1000, timeval{5, 6}, folder), placed);
    const UnverifiedDownloadList saved = loaded();
    ASSERT_EQ(1u, saved.entries().size());
    EXPECT_EQ(placed, saved.entries().front().placed);
    EXPECT_TRUE(saved.entries().front().placed.volumeRead);
    EXPECT_EQ(placed.volume, saved.entries().front().placed.volume);

    writeList(entry(tth(2).toBase32(), "old.avi", "1000", folder.nativePath()) +
              "<Download tth=\"" + tth(3).toBase32() + "\" size=\"1000\" path=\"" +
              folder.nativePath() + "\" name=\"cut.avi\" device=\"2049\" inode=\"7\"/>");
    const UnverifiedDownloadList older = loaded();
    ASSERT_EQ(2u, older.entries().size());
    for (const UnverifiedDownloadList::Entry& kept : older.entries())
        EXPECT_EQ(0u, kept.placed.inode) << kept.name;

    writeList("<Download tth=\"" + tth(4).toBase32() + "\" size=\"1000\" path=\"" +
              folder.nativePath() +
              "\" name=\"old.avi\" device=\"2049\" inode=\"7\" mtime_ns=\"1\" ctime_ns=\"2\"/>");
    const UnverifiedDownloadList withoutIdentity = loaded();
    ASSERT_EQ(1u, withoutIdentity.entries().size());
    const File::Stamp& old = withoutIdentity.entries().front().placed;
    EXPECT_EQ(7u, old.inode);
    EXPECT_EQ(2049u, old.device);
    EXPECT_FALSE(old.volumeRead);
}

// A broken file is kept beside it before the next save replaces it.
TEST_F(UnverifiedDownloadListTest, UnreadableFileIsKeptAsideAndTheListStartsEmpty) {
    const std::string broken = SimpleXML::utf8Header + "<Unverified><Download tth=";
    writeFile(UnverifiedDownloadList::ListFile(), broken);
    UnverifiedDownloadList list = loaded();
    EXPECT_TRUE(list.entries().empty());
    EXPECT_EQ(broken, readFile(UnverifiedDownloadList::ListFile() + ".bad"));
    list.add(DownloadInfo(tth(1), "film.avi", 1000, timeval{1, 0}, Path(home.downloads(), Path::TYPE_DIR)));
    EXPECT_EQ(1u, loaded().entries().size());
    EXPECT_EQ(broken, readFile(UnverifiedDownloadList::ListFile() + ".bad"));
}

} // namespace
