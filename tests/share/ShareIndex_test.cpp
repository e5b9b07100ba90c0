/*
 * Checks ShareIndex, which finds shared items by name pattern and file type and looks them up by
 * TTH. The fixture hangs files under one root at /share/ named "Share". It registers each file
 * with the index as it is added and unregisters it before deleting it. A name search takes at most
 * ten candidates in index order and filters them by type only after that cap.
 */
#include "share/ShareIndex.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "search/Search.h"
#include "share/ShareItem.h"

namespace {

// A flat folder of files indexed in the order they were added.
class ShareIndexTest : public testing::Test {
protected:
    ShareIndexTest() : root(Path("/share/", Path::TYPE_DIR), "Share") {}

    // A distinct valid TTH per number.
    static TTHValue tthFor(int n) {
        // The number is written in full before it is padded with 'Q' to TTHValue::TEXT_LENGTH, so
        // each n up to 899999 gives a different text: n=7 gives "TESTROOT100007" followed by Q's.
        std::string text = "TESTROOT" + std::to_string(100000 + n);
        text.resize(TTHValue::TEXT_LENGTH, 'Q');
        return TTHValue(text);
    }

    ShareItem* addFile(const std::string& name, uint64_t size = 1, const TTHValue& tth = TTHValue()) {
        auto* item = new ShareItem(Path("/share/" + name, Path::TYPE_FILE), std::string());
        item->setSize(size);
        // A default TTHValue is not valid, so a file takes the next number from nextTTH unless the
        // caller names its TTH.
        item->setTTH(tth.Valid() ? tth : tthFor(nextTTH++));
        EXPECT_TRUE(root.AddChild(item)) << name;
        index.addItemToIndex(item);
        return item;
    }

    void removeFile(ShareItem* item) {
        // Removal runs in the reverse order of addFile: out of the index, out of the folder, then
        // freed.
        index.removeItemFromIndex(item);
        root.DelChild(item->getName());
        delete item;
    }

    std::vector<std::string> names(const std::vector<ShareIndex::ShareInfo>& hits) {
        std::vector<std::string> result;
        for (const auto& hit : hits)
            result.push_back(hit.path.baseName(true));
        return result;
    }

    ShareItem root;
    ShareIndex index;
    int nextTTH = 0;
};

TEST_F(ShareIndexTest, DollarStandsForABlankAndCaseDoesNotMatter) {
    addFile("New Year.avi", 700);
    // '$' in the pattern stands for a blank and case is ignored, and the virtual path starts with
    // the root's name "Share".
    const auto hits = index.find("new$YEAR", Search::TYPE_ANY);
    ASSERT_EQ(1u, hits.size());
    EXPECT_EQ("Share/New Year.avi", hits[0].virtualPath);
    EXPECT_EQ("/share/New Year.avi", hits[0].path.nativePath());
    EXPECT_EQ(700u, hits[0].size);
    EXPECT_TRUE(hits[0].tth.Valid());
}

TEST_F(ShareIndexTest, AtMostTenCandidatesInIndexOrder) {
    for (int i = 0; i < 30; ++i)
        addFile("common-" + std::to_string(i) + ".txt");
    // Thirty names contain "common", but only the first ten indexed become candidates, so the hits
    // are common-0 to common-9.
    const auto hits = index.find("common", Search::TYPE_ANY);
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i)
        expected.push_back("common-" + std::to_string(i) + ".txt");
    EXPECT_EQ(expected, names(hits));
}

TEST_F(ShareIndexTest, TypeFilterAppliesAfterTheCandidateCap) {
    for (int i = 0; i < 10; ++i)
        addFile("clip-" + std::to_string(i) + ".txt");
    addFile("clip-late.avi");
    // The ten .txt files fill the ten candidate places, so the .avi, indexed eleventh, is never
    // checked against the video filter. Searched as "late", it is the only candidate and passes.
    EXPECT_TRUE(index.find("clip", Search::TYPE_VIDEO).empty());
    EXPECT_EQ(std::vector<std::string>{"clip-late.avi"}, names(index.find("late", Search::TYPE_VIDEO)));
    EXPECT_TRUE(index.find("late", Search::TYPE_AUDIO).empty());
}

TEST_F(ShareIndexTest, FoldersHaveTheirOwnType) {
    auto* folder = new ShareItem(Path("/share/Holiday Photos/", Path::TYPE_DIR), std::string());
    root.AddChild(folder);
    index.addItemToIndex(folder);
    addFile("holiday.jpg");
    // TYPE_FOLDER keeps only the folder and TYPE_IMAGE keeps only the .jpg, though both names
    // contain "holiday".
    EXPECT_EQ(std::vector<std::string>{"Holiday Photos"}, names(index.find("holiday", Search::TYPE_FOLDER)));
    EXPECT_EQ(std::vector<std::string>{"holiday.jpg"}, names(index.find("holiday", Search::TYPE_IMAGE)));
    const auto hits = index.find("holiday$photos", Search::TYPE_FOLDER);
    ASSERT_EQ(1u, hits.size());
    EXPECT_FALSE(hits[0].tth.Valid());
}

TEST_F(ShareIndexTest, MatchesNeverRunAcrossTwoNames) {
    addFile("abc");
    addFile("def");
    // "abc" and "def" lie next to each other, so an occurrence of "cd" can span the two names, and
    // such an occurrence is not a match.
    EXPECT_TRUE(index.find("cd", Search::TYPE_ANY).empty());
    // After a boundary-crossing occurrence the scan goes on with the next one.
    addFile("xcdx");
    EXPECT_EQ(std::vector<std::string>{"xcdx"}, names(index.find("cd", Search::TYPE_ANY)));
}

TEST_F(ShareIndexTest, EachItemCountsOnceEvenWithRepeatedOccurrences) {
    addFile("aaaa");
    addFile("baab");
    // "aaaa" holds "aa" at three places but still gives only one hit.
    EXPECT_EQ((std::vector<std::string>{"aaaa", "baab"}), names(index.find("aa", Search::TYPE_ANY)));
}

TEST_F(ShareIndexTest, EmptyPatternMakesTheFirstTenItemsCandidates) {
    EXPECT_TRUE(index.find("", Search::TYPE_ANY).empty());
    for (int i = 0; i < 12; ++i)
        addFile("item" + std::to_string(i) + (i == 3 ? ".mp3" : ".doc"));
    // With an empty pattern every item is a candidate, so the cap keeps ten of the twelve.
    // item3.mp3 is among those ten and is the only audio one.
    EXPECT_EQ(10u, index.find("", Search::TYPE_ANY).size());
    EXPECT_EQ(std::vector<std::string>{"item3.mp3"}, names(index.find("", Search::TYPE_AUDIO)));
}

TEST_F(ShareIndexTest, TTHSearchesAndLookUps) {
    const TTHValue wanted = tthFor(4242);
    addFile("target.iso", 9, wanted);
    addFile("other.iso");

    const auto hits = index.find("TTH:" + wanted.toBase32(), Search::TYPE_TTH);
    ASSERT_EQ(1u, hits.size());
    EXPECT_EQ("target.iso", hits[0].path.baseName(true));

    // tthFor(1) is never handed out, because the only automatic TTH here is tthFor(0), for
    // other.iso. The last pattern lacks the "TTH:" prefix, and the others are too short or name no
    // shared content.
    const std::string invalid[] = {"", "TTH:", "TTH:SHORT", "TTH:" + std::string(39, 'A'),
                                   "TTH:" + tthFor(1).toBase32(), "XXXX" + tthFor(99).toBase32()};
    for (const std::string& pattern : invalid)
        EXPECT_TRUE(index.find(pattern, Search::TYPE_TTH).empty()) << pattern;

    ShareIndex::ShareInfo info;
    ASSERT_TRUE(index.get(wanted, info));
    EXPECT_EQ(9u, info.size);
    EXPECT_FALSE(index.get(tthFor(77), info));
    EXPECT_FALSE(index.get(TTHValue(), info));
}

TEST_F(ShareIndexTest, SameContentTwiceAnswersWithTheOneIndexedLast) {
    const TTHValue shared = tthFor(1000);
    ShareItem* first = addFile("first.bin", 5, shared);
    addFile("second.bin", 5, shared);
    ShareIndex::ShareInfo info;
    ASSERT_TRUE(index.get(shared, info));
    EXPECT_EQ("second.bin", info.path.baseName(true));

    // Either copy keeps the content findable while the other is shared.
    removeFile(root.getChild("second.bin"));
    ASSERT_TRUE(index.get(shared, info));
    EXPECT_EQ("first.bin", info.path.baseName(true));
    removeFile(first);
    EXPECT_FALSE(index.get(shared, info));
}

TEST_F(ShareIndexTest, RemovedAndRehashedItemsAreSeenAtOnce) {
    ShareItem* gone = addFile("gone.txt");
    ShareItem* changed = addFile("changed.txt");
    const TTHValue gonesTTH = gone->tth();
    removeFile(gone);
    EXPECT_TRUE(index.find("gone", Search::TYPE_ANY).empty());
    ShareIndex::ShareInfo info;
    EXPECT_FALSE(index.get(gonesTTH, info));

    const TTHValue before = changed->tth();
    // The item already holds its new TTH, so the old value is passed in, and after the call only
    // the new one finds it.
    changed->setTTH(tthFor(555));
    index.updateItemTTH(changed, before);
    EXPECT_FALSE(index.get(before, info));
    ASSERT_TRUE(index.get(tthFor(555), info));
    EXPECT_EQ("changed.txt", info.path.baseName(true));
}

TEST_F(ShareIndexTest, RemovedItemsAreNotCandidates) {
    std::vector<ShareItem*> early;
    for (int i = 0; i < 10; ++i)
        early.push_back(addFile("song" + std::to_string(i) + ".txt"));
    addFile("song-kept.mp3");
    for (ShareItem* item : early)
        removeFile(item);
    // The ten removed .txt files no longer take candidate places, so song-kept.mp3, indexed
    // eleventh, is now a candidate. Compare the cap test above.
    EXPECT_EQ(std::vector<std::string>{"song-kept.mp3"}, names(index.find("song", Search::TYPE_AUDIO)));
}

// Many removals compact the names; searches and look-ups must not notice.
TEST_F(ShareIndexTest, CompactionKeepsOrderAndLookUps) {
    std::vector<ShareItem*> items;
    for (int i = 0; i < 500; ++i)
        items.push_back(addFile("n" + std::to_string(1000 + i) + ".txt"));
    // Keeping every fifth item leaves 100 of the 500: n1000, n1005 and so on up to n1495.
    for (int i = 0; i < 500; ++i) {
        if (i % 5 != 0)
            removeFile(items[i]);
    }
    EXPECT_EQ(100u, index.liveCount());
    EXPECT_EQ((std::vector<std::string>{"n1000.txt", "n1005.txt", "n1010.txt", "n1015.txt", "n1020.txt",
                                        "n1025.txt", "n1030.txt", "n1035.txt", "n1040.txt", "n1045.txt"}),
              names(index.find("n1", Search::TYPE_ANY)));
    EXPECT_TRUE(index.find("n1001", Search::TYPE_ANY).empty());
    ShareIndex::ShareInfo info;
    ASSERT_TRUE(index.get(items[495]->tth(), info));
    EXPECT_EQ("n1495.txt", info.path.baseName(true));
    // Items added after compaction follow the survivors.
    addFile("n1999.txt");
    EXPECT_EQ(std::vector<std::string>{"n1999.txt"}, names(index.find("n1999", Search::TYPE_ANY)));
}

TEST_F(ShareIndexTest, HitsReportTheFolderSizeOfNow) {
    auto* folder = new ShareItem(Path("/share/growing/", Path::TYPE_DIR), std::string());
    root.AddChild(folder);
    index.addItemToIndex(folder);
    auto* file = new ShareItem(Path("/share/growing/a.bin", Path::TYPE_FILE), std::string());
    file->setSize(123);
    file->setTTH(tthFor(3));
    folder->AddChild(file);
    index.addItemToIndex(file);
    const auto hits = index.find("growing", Search::TYPE_FOLDER);
    ASSERT_EQ(1u, hits.size());
    // The folder was indexed before its file was added, yet the hit reports 123, the size at the
    // time of the search.
    EXPECT_EQ(123u, hits[0].size);
}

} // namespace
