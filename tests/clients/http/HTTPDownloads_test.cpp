#include <cctype>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SimpleXML.h"
#include "clients/http/HTTPTestSupport.h"
#include "clients/http/XMLCharFilter.h"
#include "downloads/DownloadManager.h"

using namespace http_test;

namespace {

const std::string TTH_A = "MO7PXEO227EEW5THJU4M2YBSAK6RFJ7PJTHQBSY";
const std::string TTH_B = "QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQAB";

std::string xt(const std::string& tth) {
    return "urn:tree:tiger:" + tth;
}

// 39 base32 characters, different for each n below 676.
std::string tthText(int n) {
    std::string text(39, 'R');
    text[37] = static_cast<char>('A' + n / 26 % 26);
    text[38] = static_cast<char>('A' + n % 26);
    return text;
}

std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.insert(name);
        }
        ::closedir(dir);
    }
    return names;
}

// The engine makes and deletes download files on its disk thread after it
// answered: the folder's entries once they have settled into aWanted's
// shape, or as they are after a bounded wait.
std::set<std::string> entriesOnceThey(const std::string& folder,
                                      const std::function<bool(const std::set<std::string>&)>& aWanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::set<std::string> names = entries(folder);
    while (!aWanted(names) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        names = entries(folder);
    }
    return names;
}

bool isEmpty(const std::set<std::string>& aNames) {
    return aNames.empty();
}

class HTTPDownloadsTest : public HTTPEngineTest {
protected:
    void SetUp() override {
        // The queue of an earlier engine in this process must not be loaded.
        DownloadManager::deleteInstance();
        HTTPEngineTest::SetUp();
    }
    void TearDown() override {
        HTTPEngineTest::TearDown();
        DownloadManager::deleteInstance();
    }

    std::string status(const std::string& target) {
        const std::string line = get(withToken(target)).statusLine;
        return line.size() > 9 ? line.substr(9, 3) : line;
    }

    std::string add(const std::string& tth, const std::string& dn, const std::string& xl = "1000") {
        return status("/downloads/add?xt=" + xt(tth) + "&dn=" + dn + "&xl=" + xl);
    }

    // The body parses as XML and every byte is one XML allows.
    static void expectWellFormed(const std::string& body) {
        EXPECT_TRUE(XMLCharFilter::isClean(body)) << body;
        SimpleXML xml;
        EXPECT_NO_THROW(xml.fromXML(body)) << body;
    }
};

TEST_F(HTTPDownloadsTest, AddChecksTheMagnetParameters) {
    struct Case {
        std::string query;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"xt=" + xt(TTH_A).substr(0, 53) + "&dn=a&xl=5", "400"},
        {"xt=" + xt(TTH_A) + "A&dn=a&xl=5", "400"},
        {"xt=URN:TREE:TIGER:" + TTH_A + "&dn=a&xl=5", "400"},
        {"xt=urn:tree:tiger:" + std::string(38, 'A') + "1&dn=a&xl=5", "400"}, // not base32
        {"xt=urn:tree:tiger:" + std::string(39, 'A') + "&dn=a&xl=5", "400"},  // the placeholder
        {"xt=" + xt(TTH_A) + "&xl=5", "400"},
        {"xt=" + xt(TTH_A) + "&dn=&xl=5", "400"},
        {"xt=" + xt(TTH_A) + "&dn=a&xl=-5", "400"},
        {"xt=" + xt(TTH_A) + "&dn=a&xl=0", "400"},
        {"xt=" + xt(TTH_A) + "&dn=a", "400"},
        {"dn=a&xl=5", "400"},
        {"xt=" + xt(TTH_A) + "&dn=a.avi&xl=5", "200"},
        {"xt=" + xt(TTH_A) + "&dn=b.avi&xl=5", "409"}, // queued
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.code, status("/downloads/add?" + c.query)) << c.query;
    // Lower case names the same hash.
    std::string lower = TTH_A;
    for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ("409", status("/downloads/add?xt=urn:tree:tiger:" + lower + "&dn=c&xl=5"));
}

TEST_F(HTTPDownloadsTest, SingleDownloadPathsAnswerByTheirItem) {
    ASSERT_EQ("200", add(TTH_A, "a.avi"));
    struct Case {
        std::string target;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"/downloads/del", "400"},
        {"/downloads/del?xt=all", "400"},
        {"/downloads/del?xt=" + xt(TTH_B), "404"},
        {"/downloads/pause", "400"},
        {"/downloads/pause?xt=nonsense", "400"},
        {"/downloads/pause?xt=" + xt(TTH_B), "404"},
        {"/downloads/pause?xt=" + xt(TTH_A), "200"},
        {"/downloads/pause?xt=all", "200"},
        {"/downloads/continue", "400"},
        {"/downloads/continue?xt=" + xt(TTH_B), "404"},
        {"/downloads/continue?xt=" + xt(TTH_A), "200"},
        {"/downloads/continue?xt=" + xt(TTH_A), "200"}, // running: unchanged, still 200
        {"/downloads/continue?xt=all", "200"},
        {"/downloads/completed/del", "400"},
        {"/downloads/completed/del?xt=all", "400"},
        {"/downloads/completed/del?xt=" + xt(TTH_A), "404"},
        {"/downloads/del?xt=" + xt(TTH_A), "200"},
        {"/downloads/del?xt=" + xt(TTH_A), "404"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.code, status(c.target)) << c.target;
    EXPECT_TRUE(entriesOnceThey(file("incoming/"), isEmpty).empty());
}

TEST_F(HTTPDownloadsTest, PauseAndContinueShowInTheList) {
    ASSERT_EQ("200", add(TTH_A, "a.avi"));
    ASSERT_EQ("200", status("/downloads/pause?xt=" + xt(TTH_A)));
    Answer list = get(withToken("/downloads/list"));
    EXPECT_NE(std::string::npos, list.body.find("<Priority>pause</Priority>")) << list.body;
    ASSERT_EQ("200", status("/downloads/continue?xt=" + xt(TTH_A)));
    list = get(withToken("/downloads"));
    EXPECT_NE(std::string::npos, list.body.find("<Priority>normal</Priority>")) << list.body;
    EXPECT_NE(std::string::npos, list.body.find("<FileName>a.avi</FileName>")) << list.body;
    expectWellFormed(list.body);
}

// Whatever dn says, every file lands in the download folder under one plain
// name, and the lists stay well-formed XML.
TEST_F(HTTPDownloadsTest, NamesNeverLeaveTheDownloadFolder) {
    const std::vector<std::string> names = {"..%2Fx", "a%2Fb", "%00", "..", "%2E%2E%2F%2E%2E%2Fy",
                                            "a%5Cc", "ctl%01%1Fz", "%2Fetc%2Fpasswd", ".",
                                            "x%2F.."};
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ("200", add(tthText(static_cast<int>(i)), names[i])) << names[i];
    const std::set<std::string> inFolder = entriesOnceThey(
        file("incoming/"), [&](const std::set<std::string>& aNames) { return aNames.size() == names.size(); });
    EXPECT_EQ(names.size(), inFolder.size());
    for (const std::string& name : inFolder) {
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_EQ(".part", name.substr(name.size() - 5)) << name;
        for (char c : name)
            EXPECT_GE(static_cast<unsigned char>(c), 0x20) << name;
    }
    EXPECT_TRUE(inFolder.count("x.part"));
    EXPECT_TRUE(inFolder.count("b.part"));
    EXPECT_TRUE(inFolder.count("c.part"));
    EXPECT_TRUE(inFolder.count("ctlz.part"));
    EXPECT_TRUE(inFolder.count("passwd.part"));
    EXPECT_TRUE(inFolder.count(tthText(2) + ".part"));
    // Nothing beside the folder: only what the test and the engine put there.
    for (const std::string& entry : entries(file("")))
        EXPECT_TRUE(entry == "incoming" || entry == "conf.xml" || entry[0] == '.') << entry;
    expectWellFormed(get(withToken("/downloads/list")).body);
    expectWellFormed(get(withToken("/downloads/completed/list")).body);
    // Deleting takes each ".part" away again, and only it.
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ("200", status("/downloads/del?xt=" + xt(tthText(static_cast<int>(i)))));
    EXPECT_TRUE(entriesOnceThey(file("incoming/"), isEmpty).empty());
}

TEST_F(HTTPDownloadsTest, AddTakesAFreeName) {
    ASSERT_EQ("200", add(TTH_A, "film.avi"));
    ASSERT_EQ("200", add(TTH_B, "film.avi"));
    const std::set<std::string> inFolder = entriesOnceThey(
        file("incoming/"), [](const std::set<std::string>& aNames) { return aNames.size() == 2; });
    EXPECT_EQ((std::set<std::string>{"film.avi.part", "film(1).avi.part"}), inFolder);
}

// A size no file in the download folder can have is refused before
// anything is queued or made: larger than the file system's largest file
// (8 EiB passes every Linux file system's), or than the whole file system
// (its free space does not count).
TEST_F(HTTPDownloadsTest, ASizeTheFolderCannotHoldAsOneFileIs400AndQueuesNothing) {
    struct statvfs folderFs;
    ASSERT_EQ(0, ::statvfs(file("incoming/").c_str(), &folderFs));
    const uint64_t capacity = static_cast<uint64_t>(folderFs.f_blocks) * folderFs.f_frsize;
    const std::string tooLarge[] = {"9223372036854775807", "4611686018427387904",
                                    std::to_string(capacity + 1)};
    for (const std::string& xl : tooLarge) {
        SCOPED_TRACE(xl);
        EXPECT_EQ("400", add(TTH_A, "huge.avi", xl));
        EXPECT_EQ(std::string::npos, get(withToken("/downloads/list")).body.find(TTH_A));
        EXPECT_TRUE(entries(file("incoming/")).empty());
    }
    EXPECT_EQ("200", add(TTH_A, "huge.avi", "1000"));
}

// A download whose file cannot be made is no file the page has: 500 with
// the reason, never 409, and nothing is queued. A regular file where the
// download folder should be stops root as well as anyone else.
TEST_F(HTTPDownloadsTest, AFolderThatCannotHoldTheFileIs500WithTheReason) {
    const std::string folder = file("incoming");
    ASSERT_EQ(0, ::rmdir(folder.c_str()));
    { std::ofstream(folder) << "not a folder"; }

    const Answer refused = get(withToken("/downloads/add?xt=" + xt(TTH_A) + "&dn=a.avi&xl=1000"));
    EXPECT_EQ("500", refused.statusLine.substr(9, 3));
    SimpleXML reason;
    ASSERT_NO_THROW(reason.fromXML(refused.body)) << refused.body;
    ASSERT_TRUE(reason.findChild("Error")) << refused.body;
    EXPECT_FALSE(reason.getChildData().empty()) << refused.body;
    EXPECT_EQ(std::string::npos, get(withToken("/downloads/list")).body.find(TTH_A));

    ASSERT_EQ(0, ::unlink(folder.c_str()));
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    EXPECT_EQ("200", add(TTH_A, "a.avi"));
}

} // namespace
