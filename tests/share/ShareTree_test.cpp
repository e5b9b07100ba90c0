#include "share/ShareTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "File.h"
#include "NmdcCharset.h"
#include "SimpleXML.h"
#include "TTHValue.h"
#include "Text.h"
#include "search/Search.h"
#include "share/ShareItem.h"
#include "share/ShareTestSupport.h"
#include "support/FailingSyscalls.h"
#include "support/TempDir.h"

using namespace sharetest;

namespace {

const int64_t T0 = 1000000;

// Every folder and file of a file list by virtual path; a folder's path ends
// in "/", a file maps to "size TTH".
void collectListing(SimpleXML& xml, const std::string& prefix, std::map<std::string, std::string>& out) {
    xml.resetCurrentChild();
    while (xml.nextChild()) {
        const std::string name = xml.getChildAttrib("Name");
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        if (xml.getChildName() == "File") {
            out[path] = xml.getChildAttrib("Size") + " " + xml.getChildAttrib("TTH");
        } else {
            out[path + "/"] = std::string();
            xml.stepIn();
            collectListing(xml, path, out);
            xml.stepOut();
        }
    }
}

std::map<std::string, std::string> listing(const std::string& fileList) {
    SimpleXML xml;
    xml.fromXML(fileList);
    std::map<std::string, std::string> out;
    if (xml.findChild("FileListing")) {
        xml.stepIn();
        collectListing(xml, std::string(), out);
    }
    return out;
}

// The names of a "share.xml" text or a file list in document order, each
// indented by its depth: the same tree in the same order gives the same list.
void collectNames(SimpleXML& xml, bool shareFile, const std::string& indent, std::vector<std::string>& out) {
    xml.resetCurrentChild();
    while (xml.nextChild()) {
        const bool isFile = xml.getChildName() == "File";
        if (!shareFile)
            out.push_back(indent + xml.getChildAttrib("Name"));
        else
            out.push_back(indent + (isFile ? xml.getChildData() : xml.getChildAttrib("name")));
        if (!isFile) {
            xml.stepIn();
            collectNames(xml, shareFile, indent + " ", out);
            xml.stepOut();
        }
    }
}

std::vector<std::string> namesInOrder(const std::string& text, bool shareFile) {
    SimpleXML xml;
    xml.fromXML(text);
    std::vector<std::string> out;
    if (xml.findChild(shareFile ? "Shares" : "FileListing")) {
        xml.stepIn();
        collectNames(xml, shareFile, std::string(), out);
    }
    return out;
}

std::set<std::string> paths(const std::map<std::string, std::string>& listed) {
    std::set<std::string> result;
    for (const auto& entry : listed)
        result.insert(entry.first);
    return result;
}

class ShareTreeTest : public testing::Test {
protected:
    ShareTreeTest() : tree(std::make_unique<ShareTree>(shareFile())) {}

    std::string shareFile() const { return tmp.path() + "config/share.xml"; }
    std::string disk(const std::string& relative) const { return tmp.path() + "disk/" + relative; }
    Path folder(const std::string& relative) const { return Path(disk(relative), Path::TYPE_DIR); }
    Path file(const std::string& relative) const { return Path(disk(relative), Path::TYPE_FILE); }

    void put(const std::string& relative, const std::string& content, int64_t mtime = T0 - 100) {
        writeFile(disk(relative), content);
        setMtime(disk(relative), mtime);
    }

    void reload() {
        tree.reset();
        tree = std::make_unique<ShareTree>(shareFile());
    }

    std::map<std::string, std::string> listed() { return listing(tree->getFileList()); }

    // Searched as a hub passes it on: blanks as "$", in the hubs' code page.
    bool shared(const std::string& virtualPath) {
        std::string pattern = Path::getFileName(virtualPath);
        std::replace(pattern.begin(), pattern.end(), ' ', '$');
        for (const auto& hit : tree->Find(NmdcCharset::fromUtf8(pattern), Search::TYPE_ANY)) {
            if (hit.virtualPath == virtualPath)
                return true;
        }
        return false;
    }

    uint64_t listedSize(const std::string& name) {
        const auto shares = tree->List();
        auto it = shares.find(name);
        return it == shares.end() ? UINT64_MAX : it->second.size();
    }

    TempDir tmp;
    std::unique_ptr<ShareTree> tree;
};

TEST_F(ShareTreeTest, ScannedFilesCarryTheTTHsOfTheRhashTool) {
    if (!haveProgram("rhash"))
        GTEST_SKIP() << "the rhash command is not installed";
    const size_t sizes[] = {0, 1, 1023, 1024, 1025, 70000, 1024 * 1024 + 3};
    std::vector<std::string> files;
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
        const std::string relative = "root/" + std::string(i % 2 ? "sub/" : "") + "f" + std::to_string(i) + ".bin";
        put(relative, pseudoRandomBytes(sizes[i], static_cast<uint32_t>(i)));
        files.push_back(relative);
    }
    ASSERT_TRUE(tree->Add("Root", folder("root")));
    EXPECT_EQ(0u, listedSize("Root"));
    tree->Update(T0);

    uint64_t total = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string expected = rhashTTH(disk(files[i]));
        ASSERT_EQ(TTHValue::TEXT_LENGTH, expected.size());
        ShareIndex::ShareInfo info;
        ASSERT_TRUE(tree->Get(TTHValue(expected), info)) << files[i];
        EXPECT_EQ(disk(files[i]), info.path.nativePath());
        EXPECT_EQ(sizes[i], info.size);
        total += sizes[i];
    }
    EXPECT_EQ(total, listedSize("Root"));
    EXPECT_EQ(total, tree->shareSize());
}

TEST_F(ShareTreeTest, ShareFileWrittenAndReadBackGivesTheSameTree) {
    put("a/one.txt", "1");
    put("a/deep/er/two.txt", "22");
    put("a/Q & A <1>.txt", "333");
    ASSERT_EQ(0, ::mkdir(disk("a/empty").c_str(), 0755));
    put("single.dat", "4444");
    ASSERT_TRUE(tree->Add("Folder", folder("a")));
    ASSERT_TRUE(tree->Add("Lone File", file("single.dat")));
    tree->Update(T0);

    const auto shares = tree->List();
    const std::string fileList = tree->getFileList();
    const std::string written = readFile(shareFile());
    reload();

    const auto reloaded = tree->List();
    ASSERT_EQ(shares.size(), reloaded.size());
    for (const auto& share : shares) {
        auto it = reloaded.find(share.first);
        ASSERT_NE(reloaded.end(), it) << share.first;
        EXPECT_EQ(share.second.path(), it->second.path());
        EXPECT_EQ(share.second.size(), it->second.size());
    }
    EXPECT_EQ(fileList, tree->getFileList());
    EXPECT_TRUE(shared("Folder/deep/er/two.txt"));
    EXPECT_TRUE(shared("Lone File"));

    tree->serializeShare();
    EXPECT_EQ(written, readFile(shareFile()));
    // The text is exactly the engine's XML form.
    EXPECT_EQ(written, SimpleXML::utf8Header + rewrittenBySimpleXML(written));
}

// "share.xml" is written a few entries per hold of the lock: a folder far
// larger than one step, with filled and empty sub-folders among its files
// and names whose bytes sort apart from their letters, must come out whole
// and in the file list's order.
TEST_F(ShareTreeTest, LargeFolderIsSavedWholeInTheFileListsOrder) {
    for (int i = 0; i < 600; ++i)
        put("r/f" + std::to_string(i) + ".txt", std::to_string(i));
    for (const char* inner : {"f0/a.txt", "f0/b/c.txt", "f250/x.txt", "f599/y.txt", "Z/z.txt"})
        put(std::string("r/") + inner, inner);
    ASSERT_EQ(0, ::mkdir(disk("r/f3 empty").c_str(), 0755));
    put("r/\xc3\xa9t\xc3\xa9.txt", "e");
    put("r/_.txt", "_");
    ASSERT_TRUE(tree->Add("R", folder("r")));
    tree->Update(T0);

    const std::string fileList = tree->getFileList();
    const std::vector<std::string> expected = namesInOrder(fileList, false);
    ASSERT_EQ(1u + 600 + 10 + 1 + 2, expected.size());
    EXPECT_EQ(expected, namesInOrder(readFile(shareFile()), true));
    reload();
    EXPECT_EQ(fileList, tree->getFileList());
}

TEST_F(ShareTreeTest, GoldenShareFileLoadsAndSavesByteForByte) {
    const std::string golden = readFile(std::string(VELMO_TEST_DATA_DIR) + "/share/share.xml");
    const std::string goldenList = readFile(std::string(VELMO_TEST_DATA_DIR) + "/share/files.xml");
    writeFile(shareFile(), golden);
    reload();

    const auto shares = tree->List();
    ASSERT_EQ(2u, shares.size());
    EXPECT_EQ("/srv/music/", shares.at("Music").path().nativePath());
    EXPECT_EQ(3048u, shares.at("Music").size());
    EXPECT_EQ("/home/u/notes.txt", shares.at("Notes \"2023\"").path().nativePath());
    EXPECT_EQ(5u, shares.at("Notes \"2023\"").size());
    EXPECT_TRUE(shared("Music/Live & Loud/b <side>.mp3"));
    ShareIndex::ShareInfo info;
    ASSERT_TRUE(tree->Get(TTHValue("QRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRSTUVW"), info));
    EXPECT_EQ("/srv/music/Live & Loud/b <side>.mp3", info.path.nativePath());

    EXPECT_EQ(goldenList, tree->getFileList());
    tree->serializeShare();
    EXPECT_EQ(golden, readFile(shareFile()));
    EXPECT_EQ(golden, SimpleXML::utf8Header + rewrittenBySimpleXML(golden));
    EXPECT_EQ(goldenList, rewrittenBySimpleXML(goldenList));
}

TEST_F(ShareTreeTest, BrokenElementsOfTheShareFileAreLeftOut) {
    const std::string tth = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
    writeFile(shareFile(),
              SimpleXML::utf8Header + "<Shares>\r\n"
                                      "<Dir name=\"NoPath\"><File size=\"1\" mtime=\"1\" tth=\"" + tth +
                  "\">x</File></Dir>\r\n"
                  "<Dir name=\"Good\" path=\"/g/\">\r\n"
                  "<File size=\"1\" mtime=\"1\">no-tth</File>\r\n"
                  "<File size=\"1x\" mtime=\"1\" tth=\"" + tth + "\">bad-size</File>\r\n"
                  "<File size=\"1\" mtime=\"\" tth=\"" + tth + "\">no-mtime</File>\r\n"
                  "<File size=\"1\" mtime=\"1\" tth=\"SHORT\">bad-tth</File>\r\n"
                  "<File size=\"1\" mtime=\"1\" tth=\"" + tth + "\"></File>\r\n"
                  "<File size=\"1\" mtime=\"1\" tth=\"" + tth + "\">tab&#9;\t</File>\r\n"
                  "<Dir name=\"\"><File size=\"1\" mtime=\"1\" tth=\"" + tth + "\">orphan</File></Dir>\r\n"
                  "<Dir name=\"a/b\"/>\r\n"
                  "<Other name=\"x\"/>\r\n"
                  "<File size=\"7\" mtime=\"1\" tth=\"" + tth + "\">kept</File>\r\n"
                  "</Dir>\r\n"
                  "</Shares>\r\n");
    reload();
    const auto shares = tree->List();
    ASSERT_EQ(1u, shares.size());
    EXPECT_EQ(7u, shares.at("Good").size());
    EXPECT_EQ((std::set<std::string>{"Good/", "Good/kept"}), paths(listed()));
}

// A share file that cannot be read gives an empty share, but is copied
// aside and reported first: the next change writes over it.
TEST_F(ShareTreeTest, MissingOrMalformedShareFileGivesAnEmptyShare) {
    const std::string contents[] = {"", "not xml at all", "<Shares><Dir name=\"x\" path=\"/x/\">",
                                    "<Other/>", std::string("\0\xff\xfe", 3)};
    EXPECT_TRUE(tree->List().empty());
    EXPECT_FALSE(File::exists(shareFile() + ".bad"));
    put("new/n.txt", "n");
    for (const std::string& content : contents) {
        SCOPED_TRACE(content);
        writeFile(shareFile(), content);
        testing::internal::CaptureStderr();
        reload();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(tree->List().empty());
        EXPECT_EQ("<FileListing Version=\"1\" Base=\"/\"/>\r\n", tree->getFileList());
        EXPECT_NE(std::string::npos, said.find(shareFile())) << said;
        EXPECT_EQ(content, readFile(shareFile() + ".bad"));

        ASSERT_TRUE(tree->Add("Added", file("new/n.txt"), TTHValue("QRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRSTUVW"), 1));
        EXPECT_NE(std::string::npos, readFile(shareFile()).find("Added"));
        EXPECT_EQ(content, readFile(shareFile() + ".bad"));
        ::unlink((shareFile() + ".bad").c_str());
    }
}

// Hubs pass searches on in cp1251, as every NMDC client on a Russian hub
// sends them; the index holds UTF-8 names.
TEST_F(ShareTreeTest, CyrillicSearchesInTheHubsCodePageFindNamesInAnyCase) {
    Text::initialize(); // what the engine does at start: Cyrillic letters lower-case
    put("films/\xd0\xa4\xd0\xb8\xd0\xbb\xd1\x8c\xd0\xbc.avi", "1");                  // Фильм.avi
    put("films/\xd0\x9d\xd0\xbe\xd0\xb2\xd1\x8b\xd0\xb9 \xd0\x93\xd0\xbe\xd0\xb4.txt", "2"); // Новый Год.txt
    put("films/other.avi", "3");
    ASSERT_TRUE(tree->Add("Films", folder("films")));
    tree->Update(T0);

    const struct {
        const char* utf8Pattern;
        const char* found;
    } cases[] = {
        {"\xd1\x84\xd0\xb8\xd0\xbb\xd1\x8c\xd0\xbc", "Films/\xd0\xa4\xd0\xb8\xd0\xbb\xd1\x8c\xd0\xbc.avi"}, // фильм
        {"\xd0\xa4\xd0\x98\xd0\x9b\xd0\xac\xd0\x9c", "Films/\xd0\xa4\xd0\xb8\xd0\xbb\xd1\x8c\xd0\xbc.avi"}, // ФИЛЬМ
        {"\xd0\xa4\xd0\xb8\xd0\xbb\xd1\x8c\xd0\xbc", "Films/\xd0\xa4\xd0\xb8\xd0\xbb\xd1\x8c\xd0\xbc.avi"}, // Фильм
        {"\xd0\xbd\xd0\xbe\xd0\xb2\xd1\x8b\xd0\xb9$\xd0\x93\xd0\x9e\xd0\x94", // новый$ГОД
         "Films/\xd0\x9d\xd0\xbe\xd0\xb2\xd1\x8b\xd0\xb9 \xd0\x93\xd0\xbe\xd0\xb4.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8Pattern);
        const std::string cp1251 = NmdcCharset::fromUtf8(c.utf8Pattern);
        ASSERT_NE(cp1251, c.utf8Pattern);
        const auto hits = tree->Find(cp1251, Search::TYPE_ANY);
        ASSERT_EQ(1u, hits.size());
        EXPECT_EQ(c.found, hits[0].virtualPath);
    }
}

TEST_F(ShareTreeTest, AddRefusesNamesAndPathsAlreadyShared) {
    put("a/x/file.txt", "x");
    put("b/file.txt", "y");
    ASSERT_TRUE(tree->Add("A", folder("a")));
    struct Case {
        const char* name;
        Path path;
    };
    const Case refused[] = {
        {"A", folder("b")},             // name in use
        {"Other", folder("a")},         // same folder
        {"Inner", folder("a/x")},       // inside a shared folder
        {"InnerFile", file("a/x/file.txt")},
        {"", folder("b")},
        {"with/slash", folder("b")},
        {"bad\xff", folder("b")},
        {"ctl\x01", folder("b")},
    };
    for (const Case& c : refused)
        EXPECT_FALSE(tree->Add(c.name, c.path)) << c.name;
    EXPECT_EQ(1u, tree->List().size());
    EXPECT_TRUE(tree->Add("B", folder("b")));
    EXPECT_FALSE(tree->Del("Nope"));
}

TEST_F(ShareTreeTest, AddingAFolderAboveSharedRootsMergesThem) {
    put("top/a/one.txt", "1");
    put("top/b/c/two.txt", "22");
    put("top/three.txt", "333");
    put("elsewhere/four.txt", "4444");
    ASSERT_TRUE(tree->Add("RootA", folder("top/a")));
    ASSERT_TRUE(tree->Add("RootC", folder("top/b/c")));
    ASSERT_TRUE(tree->Add("Else", folder("elsewhere")));
    tree->Update(T0);
    ASSERT_EQ(1u, tree->Find("two.txt", Search::TYPE_ANY).size());

    ASSERT_TRUE(tree->Add("Top", folder("top")));
    const auto shares = tree->List();
    EXPECT_EQ((std::set<std::string>{"Else", "Top"}), [&] {
        std::set<std::string> names;
        for (const auto& s : shares)
            names.insert(s.first);
        return names;
    }());
    // At once, before any rescan: the former roots sit at their places
    // under their folder names.
    EXPECT_TRUE(shared("Top/a/one.txt"));
    EXPECT_TRUE(shared("Top/b/c/two.txt"));
    EXPECT_FALSE(shared("RootA/one.txt"));
    EXPECT_EQ(3u, shares.at("Top").size());

    tree->Update(T0 + 1);
    EXPECT_EQ(6u, listedSize("Top"));
    EXPECT_EQ((std::set<std::string>{"Else/", "Else/four.txt", "Top/", "Top/a/", "Top/a/one.txt", "Top/b/",
                                     "Top/b/c/", "Top/b/c/two.txt", "Top/three.txt"}),
              paths(listed()));

    // Only the new root is a top-level element of "share.xml".
    reload();
    EXPECT_EQ(2u, tree->List().size());
    EXPECT_TRUE(shared("Top/b/c/two.txt"));
}

TEST_F(ShareTreeTest, FileWithKnownTTHJoinsItsFolderOrBecomesARoot) {
    const TTHValue tth("QRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRSTUVW");
    put("lib/existing.txt", "abc");
    put("loose/download.iso", std::string(50, 'd'));
    ASSERT_TRUE(tree->Add("Lib", folder("lib")));
    tree->Update(T0);
    ASSERT_EQ(3u, listedSize("Lib"));
    // A download that finished after the scan.
    put("lib/new/deeper/movie.avi", std::string(100, 'm'));

    ASSERT_TRUE(tree->Add("movie.avi", file("lib/new/deeper/movie.avi"), tth, 100));
    EXPECT_EQ(103u, listedSize("Lib"));
    EXPECT_TRUE(shared("Lib/new/deeper/movie.avi"));
    EXPECT_EQ(1u, tree->List().size());

    const TTHValue other("MNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRS");
    ASSERT_TRUE(tree->Add("Downloaded ISO", file("loose/download.iso"), other, 50));
    EXPECT_EQ(50u, listedSize("Downloaded ISO"));
    ShareIndex::ShareInfo info;
    ASSERT_TRUE(tree->Get(other, info));
    EXPECT_EQ("Downloaded ISO", info.virtualPath);

    EXPECT_FALSE(tree->Add("Missing", file("loose/none.iso"), other, 1));
    put("loose/second.iso", "2");
    EXPECT_FALSE(tree->Add("Downloaded ISO", file("loose/second.iso"), other, 1)); // name in use
    EXPECT_FALSE(tree->Add("No TTH", file("loose/download.iso"), TTHValue(), 50));

    // Written to "share.xml" at once.
    reload();
    EXPECT_TRUE(shared("Lib/new/deeper/movie.avi"));
    EXPECT_EQ(50u, listedSize("Downloaded ISO"));
}

// A finished download shared with the stamp its check took counts as
// scanned then: the scans of the next ticks leave it alone (its disk may be
// away for a moment just then, unmounted for a repair), and only its root's
// next turn looks at it again.
TEST_F(ShareTreeTest, ARootSharedWithItsCheckedStampWaitsForItsTurn) {
    const TTHValue tth("QRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRSTUVW");
    put("loose/done.iso", std::string(50, 'd'));
    File::Stamp checked;
    ASSERT_TRUE(File::stampOf(disk("loose/done.iso"), checked));
    ASSERT_TRUE(tree->Add("Done", file("loose/done.iso"), tth, 50, &checked, nullptr, T0));
    ASSERT_EQ(0, ::rename(disk("loose").c_str(), disk("away").c_str()));
    tree->Update(T0 + 1);
    EXPECT_EQ(50u, listedSize("Done")) << "scanned again at once";
    ASSERT_EQ(0, ::rename(disk("away").c_str(), disk("loose").c_str()));
    tree->Update(T0 + ShareTree::RESCAN_INTERVAL + 1);
    EXPECT_EQ(50u, listedSize("Done"));
    EXPECT_EQ("50 " + tth.toBase32(), listed()["Done"]);
}

TEST_F(ShareTreeTest, DelRemovesTheRootEverywhere) {
    put("keep/k.txt", "k");
    put("drop/d.txt", "dd");
    ASSERT_TRUE(tree->Add("Keep", folder("keep")));
    ASSERT_TRUE(tree->Add("Drop", folder("drop")));
    tree->Update(T0);
    const auto drop = tree->Find("d.txt", Search::TYPE_ANY);
    ASSERT_EQ(1u, drop.size());

    ASSERT_TRUE(tree->Del("Drop"));
    EXPECT_EQ(1u, tree->List().size());
    EXPECT_EQ(1u, tree->shareSize());
    EXPECT_TRUE(tree->Find("d.txt", Search::TYPE_ANY).empty());
    ShareIndex::ShareInfo info;
    EXPECT_FALSE(tree->Get(drop[0].tth, info));
    EXPECT_EQ((std::set<std::string>{"Keep/", "Keep/k.txt"}), paths(listed()));
    reload();
    EXPECT_EQ((std::set<std::string>{"Keep/", "Keep/k.txt"}), paths(listed()));
    EXPECT_FALSE(tree->Del("Drop"));
}

TEST_F(ShareTreeTest, PartFilesAreSkippedUntilFinished) {
    put("dl/movie.avi.part", "partial");
    put("dl/part", "a file named part");
    put("dl/x.PART", "other case");
    ASSERT_TRUE(tree->Add("Dl", folder("dl")));
    tree->Update(T0);
    EXPECT_EQ((std::set<std::string>{"Dl/", "Dl/part", "Dl/x.PART"}), paths(listed()));

    ASSERT_EQ(0, ::rename(disk("dl/movie.avi.part").c_str(), disk("dl/movie.avi").c_str()));
    tree->Update(T0 + ShareTree::RESCAN_INTERVAL + 1);
    EXPECT_TRUE(shared("Dl/movie.avi"));
}

TEST_F(ShareTreeTest, ChangedFileIsRehashedAtTheRootsNextRescanOnly) {
    put("r/song.mp3", "first version");
    ASSERT_TRUE(tree->Add("R", folder("r")));
    tree->Update(T0);
    const auto before = tree->Find("song", Search::TYPE_ANY);
    ASSERT_EQ(1u, before.size());

    put("r/song.mp3", "second, longer version", T0 + 5);
    // update time + interval is not yet less than now
    tree->Update(T0 + ShareTree::RESCAN_INTERVAL);
    EXPECT_EQ(before[0].tth, tree->Find("song", Search::TYPE_ANY)[0].tth);

    const std::string listBefore = tree->getFileList();
    tree->Update(T0 + ShareTree::RESCAN_INTERVAL + 1);
    const auto after = tree->Find("song", Search::TYPE_ANY);
    ASSERT_EQ(1u, after.size());
    EXPECT_NE(before[0].tth, after[0].tth);
    EXPECT_EQ(22u, after[0].size);
    EXPECT_EQ(22u, listedSize("R"));
    ShareIndex::ShareInfo info;
    EXPECT_FALSE(tree->Get(before[0].tth, info));
    EXPECT_NE(listBefore, tree->getFileList());

    reload();
    ASSERT_TRUE(tree->Get(after[0].tth, info));
    EXPECT_EQ(22u, info.size);
    EXPECT_NE(std::string::npos, readFile(shareFile()).find("mtime=\"" + std::to_string(T0 + 5) + "\""));
}

TEST_F(ShareTreeTest, UnchangedFilesKeepTheirHashAcrossRescans) {
    put("r/a.txt", "a");
    ASSERT_TRUE(tree->Add("R", folder("r")));
    tree->Update(T0);
    // A wrong hash in "share.xml" that the file's unchanged time vouches for
    // stays: proof that the rescan did not hash the file again.
    tree.reset();
    std::string text = readFile(shareFile());
    const std::string real = rhashTTH(disk("r/a.txt"));
    ASSERT_NE(std::string::npos, text.find(real));
    text.replace(text.find(real), real.size(), "MNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRS");
    writeFile(shareFile(), text);
    reload();
    tree->Update(T0);
    ShareIndex::ShareInfo info;
    EXPECT_TRUE(tree->Get(TTHValue("MNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRS"), info));
}

// "share.xml" keeps each file's stamp as it was hashed, so an upload after
// a restart still checks its file against the one hashed. An older
// "share.xml" without stamps loads all the same: its files are served only
// once the first scan has stamped them, which takes the stamp of the file
// on disk when the size and the time in seconds (all it knew) agree,
// without hashing it again (the planted hash stays).
TEST_F(ShareTreeTest, StampsSurviveAReloadAndAnOlderShareFileGainsThemWithoutAHash) {
    put("r/a.txt", "a");
    ASSERT_TRUE(tree->Add("R", folder("r")));
    tree->Update(T0);
    File::Stamp onDisk;
    ASSERT_TRUE(File::stampOf(disk("r/a.txt"), onDisk));
    const TTHValue real = TTHValue::calculate(file("r/a.txt"));
    reload();
    ShareTree::HashedFile hashed;
    ASSERT_TRUE(tree->GetHashed(real, hashed));
    EXPECT_TRUE(hashed.stamp == onDisk);
    EXPECT_EQ("R", hashed.rootName);
    EXPECT_EQ(folder("r"), hashed.root);

    tree.reset();
    std::string text = readFile(shareFile());
    const size_t stampStart = text.find(" device=");
    ASSERT_NE(std::string::npos, stampStart) << text;
    const size_t stampEnd = text.find(" ctime_ns=\"", stampStart);
    text.erase(stampStart, text.find('"', stampEnd + 11) + 1 - stampStart);
    const std::string planted = "MNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRS";
    text.replace(text.find(real.toBase32()), TTHValue::TEXT_LENGTH, planted);
    writeFile(shareFile(), text);
    reload();
    ASSERT_TRUE(tree->GetHashed(TTHValue(planted), hashed));
    EXPECT_TRUE(hashed.stamp == File::Stamp());

    tree->Update(T0);
    ASSERT_TRUE(tree->GetHashed(TTHValue(planted), hashed));
    EXPECT_TRUE(hashed.stamp == onDisk);
    tree->flushShare();
    EXPECT_NE(std::string::npos,
              readFile(shareFile()).find("inode=\"" + std::to_string(onDisk.inode) + "\""));
}

TEST_F(ShareTreeTest, DeletedRootsVanishAtTheirNextRescan) {
    put("gone/a.txt", "a");
    put("stays/b.txt", "b");
    put("lone.txt", "c");
    ASSERT_TRUE(tree->Add("Gone", folder("gone")));
    ASSERT_TRUE(tree->Add("Stays", folder("stays")));
    ASSERT_TRUE(tree->Add("Lone", file("lone.txt")));
    tree->Update(T0);
    ASSERT_EQ(3u, tree->List().size());

    ASSERT_EQ(0, ::unlink(disk("gone/a.txt").c_str()));
    ASSERT_EQ(0, ::rmdir(disk("gone").c_str()));
    ASSERT_EQ(0, ::unlink(disk("lone.txt").c_str()));
    tree->Update(T0 + ShareTree::RESCAN_INTERVAL + 1);

    const auto shares = tree->List();
    ASSERT_EQ(1u, shares.size());
    EXPECT_EQ(1u, shares.count("Stays"));
    EXPECT_EQ(1u, tree->shareSize());
    EXPECT_FALSE(shared("Gone/a.txt"));
    reload();
    EXPECT_EQ(1u, tree->List().size());
    EXPECT_EQ(std::string::npos, readFile(shareFile()).find("Gone"));
}

// A disk that fails under a shared file (EIO as the rescan opens it: shut
// down, turned read-only by its errors) has not taken the file away: the
// file stays shared as hashed, in the index and in "share.xml", so that it
// is there once the disk is repaired, and the next rescan that can open it
// keeps its hash. A file that is gone still leaves.
TEST_F(ShareTreeTest, AFileOnAFailingDiskStaysSharedAsHashed) {
    put("lone.bin", "lone");
    put("r/a.txt", "aa");
    put("r/b.txt", "bbb");
    ASSERT_TRUE(tree->Add("Lone", file("lone.bin")));
    ASSERT_TRUE(tree->Add("R", folder("r")));
    tree->Update(T0);
    const auto before = listed();
    ASSERT_EQ((std::set<std::string>{"Lone", "R/", "R/a.txt", "R/b.txt"}), paths(before));

    const struct {
        const char* failing;
        int64_t at;
    } rounds[] = {{"lone.bin", T0 + ShareTree::RESCAN_INTERVAL + 1},
                  {"r/a.txt", T0 + 2 * ShareTree::RESCAN_INTERVAL + 2}};
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.failing);
        failing_syscalls::arm(failing_syscalls::OPENAT2, disk(round.failing), 1, EIO);
        tree->Update(round.at);
        EXPECT_TRUE(failing_syscalls::fired());
        failing_syscalls::disarm();
        EXPECT_EQ(before, listed());
        tree->flushShare();
        reload();
        EXPECT_EQ(before, listed()) << "\"share.xml\" let go of it";
    }
    ASSERT_EQ(0, ::unlink(disk("r/b.txt").c_str()));
    tree->Update(T0 + 3 * ShareTree::RESCAN_INTERVAL + 3);
    EXPECT_EQ((std::set<std::string>{"Lone", "R/", "R/a.txt"}), paths(listed()));
    EXPECT_EQ(before.at("R/a.txt"), listed()["R/a.txt"]);
}

TEST_F(ShareTreeTest, SingleFileRootIsRehashedWhenModified) {
    put("lone.bin", "one");
    ASSERT_TRUE(tree->Add("Lone", file("lone.bin")));
    tree->Update(T0);
    EXPECT_EQ(3u, listedSize("Lone"));
    EXPECT_EQ((std::set<std::string>{"Lone"}), paths(listed()));

    put("lone.bin", "four", T0 + 1);
    tree->Update(T0 + ShareTree::RESCAN_INTERVAL + 1);
    EXPECT_EQ(4u, listedSize("Lone"));
    EXPECT_EQ("4 " + rhashTTH(disk("lone.bin")), listed()["Lone"]);
}

TEST_F(ShareTreeTest, VanishedFilesAndFoldersLeaveButTheRootStays) {
    put("r/sub/a.txt", "a");
    put("r/sub/b.txt", "bb");
    put("r/other/c.txt", "ccc");
    ASSERT_TRUE(tree->Add("R", folder("r")));
    tree->Update(T0);
    ASSERT_EQ(6u, listedSize("R"));

    ASSERT_EQ(0, ::unlink(disk("r/sub/a.txt").c_str()));
    ASSERT_EQ(0, ::unlink(disk("r/other/c.txt").c_str()));
    ASSERT_EQ(0, ::rmdir(disk("r/other").c_str()));
    tree->Update(T0 + ShareTree::RESCAN_INTERVAL + 1);
    EXPECT_EQ((std::set<std::string>{"R/", "R/sub/", "R/sub/b.txt"}), paths(listed()));
    EXPECT_EQ(2u, listedSize("R"));
}

TEST_F(ShareTreeTest, FileReplacedByAFolderOfTheSameNameIsRescannedAfresh) {
    put("r/thing", "was a file");
    ASSERT_TRUE(tree->Add("R", folder("r")));
    tree->Update(T0);
    ASSERT_EQ(0, ::unlink(disk("r/thing").c_str()));
    put("r/thing/inside.txt", "now a folder");
    tree->Update(T0 + ShareTree::RESCAN_INTERVAL + 1);
    EXPECT_EQ((std::set<std::string>{"R/", "R/thing/", "R/thing/inside.txt"}), paths(listed()));
    EXPECT_EQ(12u, listedSize("R"));
}

TEST_F(ShareTreeTest, SymbolicLinkLoopsEndAndEachFolderIsScannedOnce) {
    put("r/a/file.txt", "x");
    put("r/b/other.txt", "y");
    ASSERT_EQ(0, ::symlink("..", disk("r/a/up").c_str()));        // back to the root
    ASSERT_EQ(0, ::symlink(".", disk("r/self").c_str()));         // to itself
    ASSERT_EQ(0, ::symlink("../a", disk("r/b/to-a").c_str()));    // a second way into a
    ASSERT_EQ(0, ::symlink("dangling", disk("r/broken").c_str())); // nowhere
    ASSERT_TRUE(tree->Add("R", folder("r")));
    tree->Update(T0);

    EXPECT_EQ(1u, tree->Find("file.txt", Search::TYPE_ANY).size());
    EXPECT_EQ(1u, tree->Find("other.txt", Search::TYPE_ANY).size());
    EXPECT_EQ(2u, listedSize("R"));
    for (const auto& entry : listed())
        EXPECT_EQ(std::string::npos, entry.first.find("self")) << entry.first;
    EXPECT_EQ(std::string::npos, tree->getFileList().find("Name=\"up\""));
}

// A shared folder offers only what lies inside it: links to "/", to a folder
// beside the share (directly or through a second link) and to a file there
// are skipped; links that lead back inside are followed. The same whether
// the root is named by its own path or through a link to it.
TEST_F(ShareTreeTest, SymbolicLinksAreFollowedOnlyInsideTheirRoot) {
    put("sibling/secret.txt", "do not share");
    put("r/own/deeper/deep.txt", "deep");
    put("r/plain.txt", "plain");
    struct Link {
        const char* at;
        std::string target;
    };
    const Link links[] = {
        {"r/to-root", "/"},
        {"r/to-sibling", disk("sibling")},
        {"r/to-sibling-relative", "../sibling"},
        {"r/secret-file.txt", "../sibling/secret.txt"},
        {"r/own/up", "../../sibling"},
        {"r/hop", "own/up"},                        // inside, but leads out
        {"r/inside", "own/deeper"},                 // a second way into a folder
        {"r/plain-again.txt", disk("r/plain.txt")}, // a file inside, absolute
        {"r-alias", "r"},
    };
    for (const Link& link : links)
        ASSERT_EQ(0, ::symlink(link.target.c_str(), disk(link.at).c_str())) << link.at;

    for (const char* rootFolder : {"r", "r-alias"}) {
        SCOPED_TRACE(rootFolder);
        reload();
        for (const auto& share : tree->List())
            ASSERT_TRUE(tree->Del(share.first));
        ASSERT_TRUE(tree->Add("R", folder(rootFolder)));
        tree->Update(T0);

        std::set<std::string> deeperFolder;
        for (const std::string& entry : paths(listed())) {
            if (entry.find("deep.txt") != std::string::npos)
                deeperFolder.insert(entry.substr(0, entry.rfind('/') + 1));
        }
        // deep.txt through "own/deeper" or "inside", whichever came first.
        ASSERT_EQ(1u, deeperFolder.size());
        std::set<std::string> expected = {"R/", "R/own/", "R/plain.txt", "R/plain-again.txt"};
        expected.insert(*deeperFolder.begin());
        expected.insert(*deeperFolder.begin() + "deep.txt");
        EXPECT_EQ(expected, paths(listed()));
        EXPECT_EQ(4u + 5u + 5u, listedSize("R"));
        EXPECT_TRUE(tree->Find("secret", Search::TYPE_ANY).empty());
        EXPECT_EQ(std::string::npos, readFile(shareFile()).find("secret"));
    }
}

// Files of proc, sysfs and the like are kernel interfaces: never hashed or
// shared, whether a root lies there or a link leads there; a FIFO beside a
// shared file is skipped without waiting for a writer. Each scan ends (run
// on a thread of its own so that a scan that blocks fails the test).
TEST_F(ShareTreeTest, KernelInterfacesAndSpecialFilesAreNeverShared) {
    put("r/plain.txt", "plain");
    ASSERT_EQ(0, ::mkfifo(disk("r/fifo").c_str(), 0600));
    ASSERT_EQ(0, ::symlink("fifo", disk("r/fifo-link").c_str()));
    struct Case {
        const char* name;
        Path path;
        uint64_t sharedSize; // UINT64_MAX: the root leaves the share
    };
    const Case cases[] = {
        {"ProcFolder", Path("/proc/self/", Path::TYPE_DIR), UINT64_MAX},
        {"ProcFile", Path("/proc/self/status", Path::TYPE_FILE), UINT64_MAX},
        {"ProcKernelFile", Path("/proc/sys/kernel/hostname", Path::TYPE_FILE), UINT64_MAX},
        {"SysFolder", Path("/sys/kernel/", Path::TYPE_DIR), UINT64_MAX},
        {"SysFile", Path("/sys/kernel/uevent_seqnum", Path::TYPE_FILE), UINT64_MAX},
        {"FolderWithAFifo", folder("r"), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!File::exists(c.path.nativePath()))
            continue; // not mounted here
        ASSERT_TRUE(tree->Add(c.name, c.path));
        auto scan = std::async(std::launch::async, [&] { tree->Update(T0); });
        if (scan.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            int writer = ::open(disk("r/fifo").c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
            FAIL() << "the scan blocked";
        }
        scan.get();
        EXPECT_EQ(c.sharedSize, listedSize(c.name));
    }
    EXPECT_EQ((std::set<std::string>{"FolderWithAFifo/", "FolderWithAFifo/plain.txt"}),
              paths(listed()));
}

TEST_F(ShareTreeTest, NamesThatAreNotCleanUTF8AreLeftOut) {
    put("r/ok.txt", "1");
    put("r/\xd0\x9f\xd1\x80\xd0\xb8.txt", "2");
    put("r/emoji \xf0\x9f\x98\x80.txt", "3");
    put("r/latin1-\xe9.txt", "4");
    put("r/control\x01.txt", "5");
    put("r/tab\tname.txt", "6");
    put("r/new\nline.txt", "7");
    put("r/back\\slash.txt", "8");
    put("r/bad-folder-\xff/inside.txt", "9");
    ASSERT_TRUE(tree->Add("R", folder("r")));
    tree->Update(T0);

    EXPECT_EQ((std::set<std::string>{"R/", "R/ok.txt", "R/\xd0\x9f\xd1\x80\xd0\xb8.txt",
                                     "R/emoji \xf0\x9f\x98\x80.txt"}),
              paths(listed()));
    EXPECT_EQ(3u, listedSize("R"));
    // Both files stay valid XML of valid UTF-8 for any reader.
    const std::string fileList = tree->getFileList();
    EXPECT_EQ(fileList, rewrittenBySimpleXML(fileList));
    const std::string written = readFile(shareFile());
    EXPECT_EQ(written, SimpleXML::utf8Header + rewrittenBySimpleXML(written));
    for (const std::string& text : {fileList, written}) {
        for (const std::string& bad : {std::string("\xe9"), std::string("\x01"), std::string("\xff"),
                                       std::string("tab\t")})
            EXPECT_EQ(std::string::npos, text.find(bad));
    }
}

// Without the override capabilities root, like anybody, cannot list a folder
// of mode 0 (it owns all the test's files, so the rest stays readable).
bool dropFileAccessOverride() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    const uint32_t overrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~overrides;
    data[0].permitted &= ~overrides;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Root reads every folder, so as root the scan runs in a child process that
// gave up that power.
TEST_F(ShareTreeTest, UnlistableSubFolderDoesNotEraseTheRoot) {
    put("r/visible.txt", "v");
    put("r/locked/hidden.txt", "h");
    put("r/later/z.txt", "z");
    ASSERT_EQ(0, ::chmod(disk("r/locked").c_str(), 0));

    auto scan = [&]() -> int {
        ShareTree scanner(shareFile());
        if (!scanner.Add("R", folder("r")))
            return 1;
        scanner.Update(T0);
        const auto shares = scanner.List();
        if (shares.size() != 1)
            return 2;
        if (shares.begin()->second.size() != 2)
            return 3;
        if (scanner.Find("visible", Search::TYPE_ANY).size() != 1 || scanner.Find("z.txt", 1).size() != 1)
            return 4;
        if (scanner._existsVirtualPath("R/locked") || !scanner.Find("hidden", Search::TYPE_ANY).empty())
            return 5;
        return 0;
    };
    const int cannotDrop = 10;
    int result;
    if (::geteuid() == 0) {
        const pid_t pid = ::fork();
        ASSERT_NE(-1, pid);
        if (pid == 0)
            ::_exit(dropFileAccessOverride() ? scan() : cannotDrop);
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        result = WEXITSTATUS(status);
    } else {
        result = scan();
    }
    ::chmod(disk("r/locked").c_str(), 0755);
    if (result == cannotDrop)
        GTEST_SKIP() << "root cannot give up its file access override here";
    EXPECT_EQ(0, result) << "1 add, 2 root erased, 3 size, 4 visible files missing, 5 locked folder shared";
}

TEST_F(ShareTreeTest, FoldersBeyondTheDepthLimitAreLeftOut) {
    std::string deep = "r";
    for (int i = 0; i <= ShareTree::MAX_FOLDER_DEPTH + 2; ++i)
        deep += "/d";
    put(deep + "/too-deep.txt", "x");
    put("r/d/d/shallow.txt", "y");
    ASSERT_TRUE(tree->Add("R", folder("r")));
    tree->Update(T0);
    EXPECT_EQ(1u, tree->Find("shallow", Search::TYPE_ANY).size());
    EXPECT_TRUE(tree->Find("too-deep", Search::TYPE_ANY).empty());
    // What was written loads back: the XML reader's depth limit is not hit.
    reload();
    EXPECT_EQ(1u, tree->Find("shallow", Search::TYPE_ANY).size());
    EXPECT_EQ(1u, tree->List().size());
}

TEST_F(ShareTreeTest, ScanSavesOncePerRootWhileTheIndexFollowsEveryFile) {
    for (int i = 0; i < 200; ++i)
        put("r/f" + std::to_string(i) + ".txt", std::to_string(i));
    ASSERT_TRUE(tree->Add("R", folder("r")));
    const uint64_t savesAfterAdd = tree->saveStats().saves;
    tree->setSaveInterval(std::chrono::hours(1));
    tree->Update(T0);

    EXPECT_EQ(savesAfterAdd + 1, tree->saveStats().saves);
    EXPECT_EQ(1u, tree->Find("f199.txt", Search::TYPE_ANY).size());
    reload();
    EXPECT_EQ(201u, paths(listed()).size());

    // With no interval every change is written: the counter sees them.
    tree->setSaveInterval(std::chrono::milliseconds(0));
    for (int i = 0; i < 5; ++i)
        put("r/f" + std::to_string(i) + ".txt", "changed", T0 + 1);
    const uint64_t before = tree->saveStats().saves;
    tree->Update(T0 + 2 * ShareTree::RESCAN_INTERVAL);
    EXPECT_GE(tree->saveStats().saves, before + 5);
}

TEST_F(ShareTreeTest, FailedSaveKeepsThePreviousShareFileAndIsRetried) {
    put("r/a.txt", "a");
    ASSERT_TRUE(tree->Add("R", folder("r")));
    tree->Update(T0);
    const std::string good = readFile(shareFile());

    // A folder where the temporary file must go makes every write fail.
    makeDirs(shareFile() + ".tmp/");
    put("r/b.txt", "b");
    tree->Update(T0 + ShareTree::RESCAN_INTERVAL + 1);
    EXPECT_TRUE(shared("R/b.txt"));
    EXPECT_EQ(good, readFile(shareFile()));

    ASSERT_EQ(0, ::rmdir((shareFile() + ".tmp").c_str()));
    tree->flushShare();
    EXPECT_FALSE(File::exists(shareFile() + ".tmp"));
    reload();
    EXPECT_TRUE(shared("R/b.txt"));
}

// With a runner the changes of Add and Del are saved where it runs them:
// nothing is written before, one queued save takes every change made until
// it runs, and a save still queued when the tree ends does nothing.
TEST_F(ShareTreeTest, SavesAfterChangesRunOnTheRunnerAndJoinOneQueuedSave) {
    const TTHValue tth("QRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRSTUVW");
    for (const char* name : {"a.avi", "b.avi", "c.avi"})
        put(std::string("loose/") + name, name);
    std::vector<std::function<void()>> queued;
    auto queue = [&](std::function<void()> aSave) { queued.push_back(std::move(aSave)); };
    auto saved = [&] { return namesInOrder(readFile(shareFile()), true); };
    tree->setSaveRunner(queue);

    ASSERT_TRUE(tree->Add("A", file("loose/a.avi"), tth, 5));
    ASSERT_TRUE(tree->Add("B", file("loose/b.avi"), tth, 5));
    EXPECT_EQ(1u, queued.size());
    EXPECT_FALSE(File::exists(shareFile()));
    queued.front()();
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), saved());

    ASSERT_TRUE(tree->Del("B"));
    ASSERT_EQ(2u, queued.size());
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), saved());
    queued.back()();
    EXPECT_EQ((std::vector<std::string>{"A"}), saved());

    // Without a runner, at once again.
    tree->setSaveRunner(nullptr);
    ASSERT_TRUE(tree->Add("C", file("loose/c.avi"), tth, 5));
    EXPECT_EQ((std::vector<std::string>{"A", "C"}), saved());

    tree->setSaveRunner(queue);
    ASSERT_TRUE(tree->Del("A"));
    ASSERT_EQ(3u, queued.size());
    tree.reset();
    queued.back()();
    EXPECT_EQ((std::vector<std::string>{"A", "C"}), saved());
}

// A flush that finds nothing unsaved while another thread's save is still
// being written returns only once that save is on disk: the sync thread
// drops a finished file from the unverified list right after its flush.
TEST_F(ShareTreeTest, AFlushWaitsForTheSaveAnotherThreadIsWriting) {
    const TTHValue tth("QRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRSTUVW");
    put("loose/a.avi", "a");
    // The roots "share.xml" lists when the flush returns.
    std::future<std::vector<std::string>> flushed;
    bool flushReturnedFirst = false;
    failing_syscalls::beforeRename("share.xml", 1, [&] {
        flushed = std::async(std::launch::async, [&] {
            tree->flushShare();
            return File::exists(shareFile()) ? namesInOrder(readFile(shareFile()), true)
                                             : std::vector<std::string>();
        });
        // Bounded: with the save waited for, the flush cannot return here.
        const auto MUST_NOT_RETURN_WITHIN = std::chrono::milliseconds(500);
        flushReturnedFirst = flushed.wait_for(MUST_NOT_RETURN_WITHIN) == std::future_status::ready;
    });
    ASSERT_TRUE(tree->Add("A", file("loose/a.avi"), tth, 1));
    failing_syscalls::disarm();
    ASSERT_TRUE(flushed.valid());
    EXPECT_FALSE(flushReturnedFirst);
    EXPECT_EQ((std::vector<std::string>{"A"}), flushed.get());
}

TEST_F(ShareTreeTest, FileListFormsAndCaching) {
    EXPECT_EQ("<FileListing Version=\"1\" Base=\"/\"/>\r\n", tree->getFileList());
    put("music/a.mp3", "aaa");
    put("video.avi", "vv");
    ASSERT_TRUE(tree->Add("My Music", folder("music")));
    ASSERT_TRUE(tree->Add("Film", file("video.avi")));
    tree->Update(T0);

    const std::string plain = tree->getFileList();
    EXPECT_EQ("<FileListing Version=\"1\" Base=\"/\">\r\n"
              "\t<File Name=\"Film\" Size=\"2\" TTH=\"" + rhashTTH(disk("video.avi")) + "\"/>\r\n"
              "\t<Directory Name=\"My Music\">\r\n"
              "\t\t<File Name=\"a.mp3\" Size=\"3\" TTH=\"" + rhashTTH(disk("music/a.mp3")) + "\"/>\r\n"
              "\t</Directory>\r\n"
              "</FileListing>\r\n",
              plain);
    EXPECT_EQ(plain, tree->getFileList());
    // The engine's own XML reader takes it and writes the same text back.
    EXPECT_EQ(plain, rewrittenBySimpleXML(plain));
    const std::string compressed = tree->getFileListBZ2();
    EXPECT_EQ(compressed, tree->getFileListBZ2());

    if (haveProgram("bzip2")) {
        writeFile(tmp.path() + "files.xml.bz2", compressed);
        bool ok;
        EXPECT_EQ(plain, runProgram({"bzip2", "-dc", tmp.path() + "files.xml.bz2"}, ok));
        EXPECT_TRUE(ok);
    }

    put("music/b.mp3", "b");
    tree->Update(T0 + ShareTree::RESCAN_INTERVAL + 1);
    EXPECT_NE(plain, tree->getFileList());
    EXPECT_NE(compressed, tree->getFileListBZ2());
    EXPECT_NE(std::string::npos, tree->getFileList().find("b.mp3"));
}

// Queries from another thread while the share is scanned, changed, saved
// and reloaded; run it in the sanitizer build too.
TEST_F(ShareTreeTest, QueriesFromAnotherThreadDuringScansAreSafe) {
    for (int i = 0; i < 300; ++i)
        put("r/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt", std::to_string(i));
    put("s/x.txt", "x");
    ASSERT_TRUE(tree->Add("R", folder("r")));
    tree->setSaveInterval(std::chrono::milliseconds(1));

    std::atomic<bool> done{false};
    std::atomic<uint64_t> queries{0};
    std::thread querier([&] {
        while (!done) {
            for (const auto& hit : tree->Find("f1", Search::TYPE_ANY)) {
                ShareIndex::ShareInfo info;
                tree->Get(hit.tth, info);
            }
            tree->Find("", Search::TYPE_FOLDER);
            tree->List();
            tree->shareSize();
            tree->getFileList();
            if (queries % 16 == 0)
                tree->getFileListBZ2();
            ++queries;
        }
    });
    tree->Update(T0);
    ASSERT_TRUE(tree->Add("S", folder("s")));
    ASSERT_TRUE(tree->Add("Top", Path(disk(""), Path::TYPE_DIR)));
    tree->Update(T0 + 1);
    for (int i = 0; i < 100; ++i)
        ::unlink(disk("r/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt").c_str());
    tree->Update(T0 + 2 * ShareTree::RESCAN_INTERVAL);
    ASSERT_TRUE(tree->Del("Top"));
    done = true;
    querier.join();
    EXPECT_GT(queries.load(), 0u);
    EXPECT_TRUE(tree->List().empty());
    EXPECT_EQ(0u, tree->shareSize());
}

} // namespace
