/*
 * Tests for DownloadList, which keeps Download pointers ordered by priority and then by time
 * added, and rewrites the queue file on each change that touches a disk-backed download. The
 * fixture creates and owns the Downloads, and the list only holds their raw pointers. Each test
 * checks two things: the list's iteration order through names(), and the queue file's entry order,
 * which fileEntries() reads back by parsing its XML. Memory-only downloads appear in the list but
 * never in the file.
 */
#include "downloads/DownloadList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SimpleXML.h"
#include "downloads/DownloadListSerializer.h"
#include "support/ChunkTestSupport.h"
#include "support/DownloadTestHome.h"
#include "virtualfile/VirtualFileManager.h"

using namespace chunk_test;

namespace {

class DownloadListTest : public ::testing::Test {
protected:
    // The folder where disk-backed downloads made by make() keep their data.
    Path folder() const { return Path(home.downloads(), Path::TYPE_DIR); }
    std::string queueFile() const { return DownloadListSerializer::QueueFile(); }

    // The manager owns downloads in the engine; here the fixture does.
    Download* make(int aTTH, const std::string& aName, Download::DownloadPriority aPriority,
                   timeval aAdded, bool aMemoryOnly = false, uint64_t aSize = 1000) {
        // A memory-only Download is built without a folder; every other one gets folder().
        owned.push_back(
            aMemoryOnly
                ? std::make_unique<Download>(tth(aTTH), aName, aSize, aAdded, aPriority)
                : std::make_unique<Download>(tth(aTTH), aName, aSize, aAdded, aPriority, folder()));
        // The pointer stays valid until owned is cleared or the fixture is destroyed.
        return owned.back().get();
    }

    // Renders the list in iteration order as "name:priority", the same format fileEntries()
    // produces, so the two can be compared against one expected vector.
    static std::vector<std::string> names(const DownloadList& aList) {
        std::vector<std::string> result;
        for (const Download* download : aList)
            result.push_back(download->getName() + ":" +
                             Download::PriorityToString(download->Priority()));
        return result;
    }

    // Names and priorities of the queue file's entries, in file order.
    std::vector<std::string> fileEntries() const {
        SimpleXML xml;
        xml.fromXML(readFile(queueFile()));
        std::vector<std::string> result;
        // Entries are read as children of the Downloads element, so each one must sit directly
        // under it.
        xml.findChild("Downloads");
        xml.stepIn();
        while (xml.findChild("Download"))
            result.push_back(xml.getChildAttrib("name") + ":" + xml.getChildAttrib("priority"));
        return result;
    }

    DownloadTestHome home;
    // Declared after home, so the Downloads are destroyed before the test home.
    std::vector<std::unique_ptr<Download>> owned;
};

} // namespace

TEST_F(DownloadListTest, QueueOrderIsPriorityThenTimeAdded) {
    DownloadList list;
    list.Add(make(1, "a", Download::PRIORITY_NORMAL, {100, 0}));
    list.Add(make(2, "b", Download::PRIORITY_HIGH, {200, 0}));
    list.Add(make(3, "c", Download::PRIORITY_NORMAL, {50, 0}));
    list.Add(make(4, "d", Download::PRIORITY_PAUSE, {10, 0}));
    list.Add(make(5, "e", Download::PRIORITY_LOW, {300, 0}));
    list.Add(make(6, "f", Download::PRIORITY_NORMAL, {100, 5}));
    // "high" is first; the three "normal" entries follow by seconds and then microseconds, so c
    // (50,0) comes before a (100,0), which comes before f (100,5). "low" is next, and "pause" is
    // last even though it was added earliest.
    const std::vector<std::string> expected{"b:high",   "c:normal", "a:normal",
                                            "f:normal", "e:low",    "d:pause"};
    EXPECT_EQ(names(list), expected);
    EXPECT_EQ(fileEntries(), expected);

    // Raised to "high", f joins b and, added earlier, goes first.
    list.SetPriority(list.Get(tth(6)), Download::PRIORITY_HIGH);
    const std::vector<std::string> raised{"f:high",   "b:high", "c:normal",
                                          "a:normal", "e:low",  "d:pause"};
    EXPECT_EQ(names(list), raised);
    EXPECT_EQ(fileEntries(), raised);

    EXPECT_EQ(list.Get(tth(3))->getName(), "c");
    // Get returns nullptr for a TTH that is not in the list.
    EXPECT_EQ(list.Get(tth(9)), nullptr);
    list.Del(list.Get(tth(2)));
    EXPECT_EQ(list.Get(tth(2)), nullptr);
    EXPECT_EQ(fileEntries(),
              (std::vector<std::string>{"f:high", "c:normal", "a:normal", "e:low", "d:pause"}));
}

TEST_F(DownloadListTest, QueueFileIsExact) {
    DownloadList list;
    list.Add(make(2, "second & more.avi", Download::PRIORITY_NORMAL, {1700000001, 0}, false, 2000));
    list.Add(make(1, "first.avi", Download::PRIORITY_HIGH, {1700000000, 250}));
    std::string expected = golden("downloads/queue_two.xml");
    // Replaces every "@FOLDER@" placeholder in the golden file with the downloads folder; 8 is the
    // placeholder's length.
    for (std::string::size_type at; (at = expected.find("@FOLDER@")) != std::string::npos;)
        expected.replace(at, 8, home.downloads());
    EXPECT_EQ(readFile(queueFile()), expected);
    // The write leaves no ".new" file next to the queue file.
    EXPECT_FALSE(exists(queueFile() + ".new"));
}

TEST_F(DownloadListTest, PauseAllSparesHighAndContinueAllKeepsErrors) {
    // A file in error before its download is made: its data file cannot
    // be made, as a file stands where its folder would be.
    VirtualFileManager* manager = VirtualFileManager::instance();
    // Creates an empty regular file named "blocker", so a data file under "blocker/" cannot be
    // created.
    ASSERT_EQ(::close(::open((home.downloads() + "blocker").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    _VirtualFileHandle* broken = manager->Open(
        tth(4), 1000, Path(home.downloads() + "blocker/bad.part", Path::TYPE_FILE), false);
    ASSERT_TRUE(broken);
    ASSERT_TRUE(manager->Error(broken));

    DownloadList list;
    list.Add(make(1, "high", Download::PRIORITY_HIGH, {1, 0}));
    list.Add(make(2, "normal", Download::PRIORITY_NORMAL, {2, 0}));
    list.Add(make(3, "low", Download::PRIORITY_LOW, {3, 0}));
    // Download 4 shares its TTH with the failed handle, so it starts in error.
    Download* failed = make(4, "bad", Download::PRIORITY_PAUSE, {4, 0});
    ASSERT_TRUE(failed->isError());
    const std::string errorText = failed->getErrorText();
    list.Add(failed);
    list.Add(make(5, "stream", Download::PRIORITY_NORMAL, {5, 0}, true));

    // Only "high" keeps its priority. Every other download is paused, including the memory-only
    // one, which still never reaches the file.
    list.PauseAll();
    EXPECT_EQ(names(list), (std::vector<std::string>{"high:high", "normal:pause", "low:pause",
                                                     "bad:pause", "stream:pause"}));
    EXPECT_EQ(fileEntries(),
              (std::vector<std::string>{"high:high", "normal:pause", "low:pause", "bad:pause"}));

    // Every paused download becomes "normal", so "low" comes back as "normal" as well. The error
    // state and its text survive.
    list.ContinueAll();
    EXPECT_EQ(names(list), (std::vector<std::string>{"high:high", "normal:normal", "low:normal",
                                                     "bad:normal", "stream:normal"}));
    EXPECT_TRUE(failed->isError());
    EXPECT_EQ(failed->getErrorText(), errorText);
    // The downloads are destroyed before the handle opened above is closed.
    owned.clear();
    manager->Close(broken);
}

TEST_F(DownloadListTest, MemoryOnlyDownloadIsNeverSaved) {
    DownloadList list;
    Download* stream = make(1, "stream", Download::PRIORITY_HIGH, {1, 0}, true);
    list.Add(stream);
    // Adding only a memory-only download does not create the queue file.
    EXPECT_FALSE(exists(queueFile()));
    list.Add(make(2, "disk", Download::PRIORITY_NORMAL, {2, 0}));
    EXPECT_EQ(fileEntries(), (std::vector<std::string>{"disk:normal"}));

    // Changes to it alone do not write the file.
    ASSERT_EQ(::unlink(queueFile().c_str()), 0);
    list.SetPriority(stream, Download::PRIORITY_LOW);
    list.Del(stream);
    EXPECT_FALSE(exists(queueFile()));
    EXPECT_EQ(names(list), (std::vector<std::string>{"disk:normal"}));
}
