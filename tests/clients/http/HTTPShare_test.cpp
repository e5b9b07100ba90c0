// "/filesystem", "/share", "/share/list", "/share/add" and "/share/del"
// over real HTTP on 127.0.0.1, with a temporary folder to list and share;
// and the access token in front of every path of these requests.

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Path.h"
#include "clients/http/HTTPApiTestSupport.h"
#include "clients/http/XMLCharFilter.h"
#include "support/TempDir.h"

namespace http_test {
namespace {

// A 39-character base32 text: a valid TTH to share a file under.
const char* const SOME_TTH = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";

// One child of a "Location" or one "Share" of a "Shares" document.
struct Entry {
    std::string tag;
    std::string text;
    std::string attribute; // "size" of a File, "type" of a Share
    // Ordering by tag, then text, then attribute lets Entry sit in a std::set, so a listing
    // compares equal whatever order the folder yields its children in.
    bool operator<(const Entry& o) const {
        return std::tie(tag, text, attribute) < std::tie(o.tag, o.text, o.attribute);
    }
    bool operator==(const Entry& o) const {
        return std::tie(tag, text, attribute) == std::tie(o.tag, o.text, o.attribute);
    }
};

// Gives gtest a readable form for failed set comparisons, for example File(a.txt, 5).
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << e.tag << "(" << e.text << ", " << e.attribute << ")";
}

class HTTPShareTest : public HTTPApiTest {
protected:
    // Builds the shared tree: a.txt of 5 bytes and sub/b.bin of 3 bytes, 8 bytes in all, which is
    // the folder size the round trip waits for; a failed mkdir stops the test before it runs.
    void SetUp() override {
        HTTPApiTest::SetUp();
        write("a.txt", "hello");
        ASSERT_EQ(::mkdir((folder.path() + "sub").c_str(), 0700), 0);
        write("sub/b.bin", "abc");
    }

    // Binary mode keeps the bytes as given, so each file's size equals content.size();
    // folder.path() already ends with a slash, so name is appended directly.
    void write(const std::string& name, const std::string& content) {
        std::ofstream(folder.path() + name, std::ios::binary) << content;
    }

    // The children of a "/filesystem" answer, in any order (the system's).
    std::set<Entry> listing(const Answer& answer, std::string& pathAttribute) {
        // pathAttribute receives the "path" attribute of Location; a Dir child is expected with an
        // empty size.
        std::set<Entry> entries;
        SimpleXML xml;
        parse(answer.body, xml);
        EXPECT_EQ(xml.getChildName(), "Location");
        pathAttribute = xml.getChildAttrib("path");
        xml.stepIn();
        while (xml.nextChild())
            entries.insert({xml.getChildName(), xml.getChildData(), xml.getChildAttrib("size")});
        return entries;
    }

    struct Share {
        std::string type, size, name, path;
        bool operator==(const Share& o) const {
            return std::tie(type, size, name, path) == std::tie(o.type, o.size, o.name, o.path);
        }
    };

    // Reads "/share" into Share values and checks that every Share has exactly the children Size,
    // Name and Path, in that order.
    std::vector<Share> shares() {
        const Answer answer = get(withToken("/share"));
        EXPECT_EQ(statusOf(answer), 200);
        std::vector<Share> found;
        SimpleXML xml;
        parse(answer.body, xml);
        EXPECT_EQ(xml.getChildName(), "Shares");
        xml.stepIn();
        while (xml.nextChild()) {
            EXPECT_EQ(xml.getChildName(), "Share");
            Share share;
            share.type = xml.getChildAttrib("type");
            xml.stepIn();
            std::vector<std::string> order;
            while (xml.nextChild())
                order.push_back(xml.getChildName());
            EXPECT_EQ(order, (std::vector<std::string>{"Size", "Name", "Path"}));
            // The order loop has run the cursor past the last child, so it is reset before each
            // named lookup.
            xml.resetCurrentChild();
            if (xml.findChild("Size"))
                share.size = xml.getChildData();
            xml.resetCurrentChild();
            if (xml.findChild("Name"))
                share.name = xml.getChildData();
            xml.resetCurrentChild();
            if (xml.findChild("Path"))
                share.path = xml.getChildData();
            // Returns to the Shares level so the outer nextChild moves on to the next Share.
            xml.stepOut();
            found.push_back(share);
        }
        return found;
    }

    // The query text of a local path (its bytes percent-encoded).
    static std::string encoded(const std::string& text) {
        // Every byte is escaped, letters included: "/a" becomes "%2F%61". The unsigned char keeps
        // bytes above 0x7F positive for the shift and mask.
        static const char* const HEX = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
        return out;
    }

    // The tth value is appended as it is, unescaped, and an empty tth leaves the parameter out;
    // the HTTP status comes back as an int.
    int addShare(const std::string& name, const std::string& path, const std::string& tth = "") {
        std::string target = "/share/add?name=" + encoded(name) + "&path=" + encoded(path);
        if (!tth.empty())
            target += "&tth=" + tth;
        return status(target);
    }

    // A fresh temporary folder per test; its path ends with '/'.
    TempDir folder;
};

TEST_F(HTTPShareTest, FilesystemListsAFolderWithFoldersAndFileSizes) {
    // Byte 0x01 is not allowed in XML, so the listing must show it as XMLCharFilter::REPLACEMENT
    // and keep the body clean; the file's size is 7.
    write("odd\x01name.txt", "1234567");
    std::string path;
    const Answer answer = get(withToken("/filesystem?path=" + encoded(folder.path())));
    ASSERT_EQ(statusOf(answer), 200);
    EXPECT_TRUE(XMLCharFilter::isClean(answer.body));
    const std::set<Entry> expected = {
        {"File", "a.txt", "5"},
        {"Dir", "sub", ""},
        {"File", std::string("odd") + XMLCharFilter::REPLACEMENT + "name.txt", "7"}};
    EXPECT_EQ(listing(answer, path), expected);
    EXPECT_EQ(path, folder.path());

    // Backslashes and a missing trailing slash make the same folder path.
    std::string sub = folder.path() + "sub";
    // With "/x/sub" sent as "\x\sub", the answer still names the folder with forward slashes and a
    // trailing slash.
    for (char& c : sub)
        if (c == '/')
            c = '\\';
    const Answer subAnswer = get(withToken("/filesystem?path=" + encoded(sub)));
    ASSERT_EQ(statusOf(subAnswer), 200);
    EXPECT_EQ(listing(subAnswer, path), (std::set<Entry>{{"File", "b.bin", "3"}}));
    EXPECT_EQ(path, folder.path() + "sub/");
}

// Expects the host root to hold both tmp and usr folders; the whole body is printed if either is
// missing.
TEST_F(HTTPShareTest, FilesystemWithoutAPathListsTheRoot) {
    std::string path;
    const Answer answer = get(withToken("/filesystem"));
    ASSERT_EQ(statusOf(answer), 200);
    const std::set<Entry> entries = listing(answer, path);
    EXPECT_EQ(path, "/");
    EXPECT_EQ(entries.count({"Dir", "tmp", ""}) + entries.count({"Dir", "usr", ""}), 2u)
        << answer.body;
}

// Neither a regular file nor a path that does not exist can be listed, and both give 404 with an
// empty body.
TEST_F(HTTPShareTest, FilesystemOfAFileOrAMissingPathIs404WithoutBody) {
    for (const std::string& path : {folder.path() + "a.txt", folder.path() + "missing"}) {
        const Answer answer = get(withToken("/filesystem?path=" + encoded(path)));
        EXPECT_EQ(statusOf(answer), 404) << path;
        EXPECT_EQ(answer.body, "");
    }
}

// Starts with no shares, adds one, waits for its size, then checks conflicts and deletion.
TEST_F(HTTPShareTest, AddListDelRoundTrip) {
    EXPECT_EQ(shares(), std::vector<Share>{});
    ASSERT_EQ(addShare("films", folder.path()), 200);
    // The size comes with the first rescan of the new root, on the share thread.
    std::vector<Share> listed;
    // Polls until the one share reports "8", which is a.txt (5) plus sub/b.bin (3).
    ASSERT_TRUE(engine_test::waitUntil([&] {
        listed = shares();
        return listed.size() == 1 && listed[0].size == "8";
    })) << (listed.empty() ? "no share" : listed[0].size);
    EXPECT_EQ(listed[0], (Share{"dir", "8", "films", folder.path()}));
    // "/share/list" must give byte for byte the same body as "/share".
    EXPECT_EQ(get(withToken("/share/list")).body, get(withToken("/share")).body);

    // A second add conflicts on the taken name alone and on the already shared folder alone, each
    // with 409.
    EXPECT_EQ(addShare("films", folder.path() + "a.txt"), 409) << "the name is taken";
    EXPECT_EQ(addShare("again", folder.path()), 409) << "the folder is shared already";

    EXPECT_EQ(status("/share/del?name=films"), 200);
    EXPECT_EQ(shares(), std::vector<Share>{});
    // Deleting a name that is already gone gives 404, and so does a request with no name.
    EXPECT_EQ(status("/share/del?name=films"), 404);
    EXPECT_EQ(status("/share/del"), 404);
}

// With a TTH given, a single file appears in the list straight away, size 5, with no wait for a
// rescan.
TEST_F(HTTPShareTest, AFileWithAValidTTHIsSharedAtOnce) {
    ASSERT_EQ(addShare("one", folder.path() + "a.txt", SOME_TTH), 200);
    EXPECT_EQ(shares(), (std::vector<Share>{{"file", "5", "one", folder.path() + "a.txt"}}));
}

TEST_F(HTTPShareTest, SharesAreListedInTheOrderOfTheirNames) {
    // Added as b then a, yet listed as a then b; the folder path gains a trailing slash.
    ASSERT_EQ(addShare("b", folder.path() + "sub"), 200);
    ASSERT_EQ(addShare("a", folder.path() + "a.txt"), 200);
    const std::vector<Share> listed = shares();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "a");
    EXPECT_EQ(listed[0].type, "file");
    EXPECT_EQ(listed[1].name, "b");
    EXPECT_EQ(listed[1].type, "dir");
    EXPECT_EQ(listed[1].path, folder.path() + "sub/");
}

TEST_F(HTTPShareTest, RefusedAddsShareNothing) {
    struct AddCase {
        const char* label;
        std::string target;
        int status;
    };
    // Each case must fail with its own status and leave the share list and the stored share.xml
    // untouched.
    const std::string dir = encoded(folder.path());
    const AddCase cases[] = {
        {"no name", "/share/add?path=" + dir, 400},
        {"no path", "/share/add?name=x", 400},
        {"empty name", "/share/add?name=&path=" + dir, 400},
        {"name with a slash", "/share/add?name=a%2Fb&path=" + dir, 400},
        {"name ..", "/share/add?name=..&path=" + dir, 400},
        {"folder with a TTH", "/share/add?name=x&path=" + dir + "&tth=" + SOME_TTH, 400},
        {"missing path", "/share/add?name=x&path=" + encoded(folder.path() + "missing"), 404},
        // A zero byte would cut the path short in every system call.
        {"zero byte then ..", "/share/add?name=x&path=" + dir + "%00/../../../../etc", 400},
        {"zero byte after a file", "/share/add?name=x&path=" + encoded(folder.path() + "a.txt") + "%00",
         400},
        {"zero byte with a TTH",
         "/share/add?name=x&path=" + encoded(folder.path() + "a.txt") + "%00x&tth=" + SOME_TTH, 400},
    };
    for (const AddCase& c : cases)
        EXPECT_EQ(status(c.target), c.status) << c.label;
    EXPECT_EQ(shares(), std::vector<Share>{});
    // If share.xml does not exist, text is empty and the zero-byte check still passes.
    std::ifstream stored(configPath() + "share.xml", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find('\0'), std::string::npos);
}

TEST_F(HTTPShareTest, PathsAreSharedInTheirNormalFormAndStay) {
    const std::string dir = folder.path();
    // "sub/../sub" must be stored as dir + "sub/", and ".//sub/..//a.txt" as dir + "a.txt".
    ASSERT_EQ(addShare("sub", dir + "sub/../sub"), 200);
    ASSERT_EQ(addShare("file", dir + ".//sub/..//a.txt", SOME_TTH), 200);
    EXPECT_EQ(addShare("again", dir + "sub/./"), 409) << "the same folder";
    // Going up to the parent and back in through the folder's own base name reaches the same sub
    // folder, so this add also conflicts with 409.
    EXPECT_EQ(addShare("again", dir + "../" + Path(dir, Path::TYPE_DIR).baseName() + "/sub"), 409);
    // The rescan finds the folder under the path it was shared as.
    std::vector<Share> listed;
    // Sorted by name, "file" comes before "sub"; the wait ends once sub reports the 3 bytes of
    // b.bin.
    ASSERT_TRUE(engine_test::waitUntil([&] {
        listed = shares();
        return listed.size() == 2 && listed[1].size == "3";
    })) << listed.size();
    EXPECT_EQ(listed, (std::vector<Share>{{"file", "5", "file", dir + "a.txt"},
                                          {"dir", "3", "sub", dir + "sub/"}}));
}

TEST_F(HTTPShareTest, AnUnreadableFolderIs403ToShareAnd404ToList) {
    const std::string locked = folder.path() + "sub";
    // A mode of 0 should make the folder unreadable. If opendir still succeeds, as it can for a
    // privileged user, permissions are restored and the test is skipped.
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    DIR* probe = ::opendir(locked.c_str());
    if (probe) {
        ::closedir(probe);
        ::chmod(locked.c_str(), 0700);
        GTEST_SKIP() << "this user reads folders without permission";
    }
    // Sharing the locked folder gives 403, while listing it gives 404. Permissions are restored
    // before shares() runs and before the temporary folder is removed.
    EXPECT_EQ(addShare("locked", locked), 403);
    EXPECT_EQ(status("/filesystem?path=" + encoded(locked)), 404);
    ::chmod(locked.c_str(), 0700);
    EXPECT_EQ(shares(), std::vector<Share>{});
}

// Each target is sent once with no token and once with a wrong one, and must get 403 with an empty
// body; afterwards nothing is shared and the configuration text is unchanged.
TEST_F(HTTPShareTest, EveryPathOfTheseRequestsNeedsTheToken) {
    const std::string dir = encoded(folder.path());
    const std::vector<std::string> targets = {
        "/search/add?type=ANY&q=film",
        "/search/get?id=x",
        "/search/del?id=x",
        "/filesystem?path=" + dir,
        "/filesystem",
        "/share",
        "/share/list",
        "/share/add?name=x&path=" + dir,
        "/share/del?name=x",
        "/settings",
        "/settings/list",
        "/settings/set?name=UploadSlots&value=3",
        "/settings/del?name=UDPPort",
    };
    const std::string conf = confText();
    for (const std::string& target : targets) {
        // The wrong token is the real one with "0" appended, joined with '?' when the target has
        // no query yet and with '&' when it does.
        const std::string wrong = target + (target.find('?') == std::string::npos ? "?" : "&") +
                                  "auth_token=" + token + "0";
        for (const std::string& refused : {target, wrong}) {
            const Answer answer = get(refused);
            EXPECT_EQ(statusOf(answer), 403) << refused;
            EXPECT_EQ(answer.body, "") << refused;
        }
    }
    EXPECT_EQ(shares(), std::vector<Share>{});
    EXPECT_EQ(confText(), conf);
}

} // namespace
} // namespace http_test
