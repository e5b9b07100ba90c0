/*
 * Exercises Settings, a store of string, int and int64 values indexed by enumerators, covering
 * defaults, the rules applied by set, XML save and load, and saves queued through a runner. For
 * each test, a fixture points HOME at a fresh temporary folder so that the default download folder
 * and config file resolve under it, then builds a Settings after Util::initialize. Saved files are
 * compared byte for byte with golden files or read back through a second Settings. Failures are
 * provoked with folders in the way, hard links and a file lease, and stderr is captured to check
 * what gets reported.
 */
#include "Settings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "File.h"
#include "SimpleXML.h"
#include "Util.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

// Returns the whole file as bytes; a missing file gives an empty string because the stream simply
// fails.
std::string readFile(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Truncates and rewrites the file; the unnamed stream flushes and closes at the end of the
// statement.
void writeFile(const std::string& aPath, const std::string& aText) {
    std::ofstream(aPath, std::ios::binary | std::ios::trunc) << aText;
}

// True whenever stat succeeds, so it also holds for folders, which the failure tests rely on.
bool exists(const std::string& aPath) {
    struct stat st;
    return ::stat(aPath.c_str(), &st) == 0;
}

// Golden files live in the core subfolder of the test data folder named by the build macro.
std::string golden(const std::string& aName) {
    return readFile(std::string(VELMO_TEST_DATA_DIR) + "/core/" + aName);
}

class SettingsTest : public ::testing::Test {
protected:
    // Members are built in declaration order (homeDir, home, homeEnv), so HOME is already set when
    // Util::initialize and the Settings constructor run. home drops the last character of the
    // temporary path, the separator that file() appends names after.
    SettingsTest()
        : home(homeDir.path().substr(0, homeDir.path().size() - 1)), homeEnv("HOME", home.c_str()) {
        Util::initialize();
        settings = std::make_unique<Settings>();
    }

    // The folder settings.getConfigFile() would use; tests name files explicitly.
    std::string file(const std::string& aName) const { return homeDir.path() + aName; }

    TempDir homeDir;
    std::string home;
    ScopedEnv homeEnv;
    // Held by pointer so that the queued-save test can destroy the settings before its jobs run.
    std::unique_ptr<Settings> settings;
};

} // namespace

// get without its second argument falls back to each setting's default; the checks at the end show
// that passing false returns the stored value.
TEST_F(SettingsTest, Defaults) {
    EXPECT_EQ(settings->get(Settings::BIND_ADDRESS), "0.0.0.0");
    EXPECT_EQ(settings->get(Settings::HUB_HOST), "hub.velmo.local");
    EXPECT_EQ(settings->get(Settings::PORT_CHECKER_HOST), "portcheck.velmo.local");
    EXPECT_EQ(settings->get(Settings::NICK), "");
    EXPECT_EQ(settings->get(Settings::CONNECTION_MODE), "auto");
    // The default download folder is derived from HOME, so it lands inside the temporary folder.
    EXPECT_EQ(settings->get(Settings::DOWNLOAD_DIRECTORY), home + "/.config/talvorn/Downloads/");
    EXPECT_EQ(settings->get(Settings::HTTP_PORT), 0);
    EXPECT_EQ(settings->get(Settings::HUB_PORT), 411);
    EXPECT_EQ(settings->get(Settings::PORT_CHECKER_PORT), 80);
    EXPECT_EQ(settings->get(Settings::DOWNLOAD_SLOTS), 30);
    EXPECT_EQ(settings->get(Settings::DOWNLOAD_MAX_CHUNK_SIZE), 4194304);
    EXPECT_EQ(settings->get(Settings::DOWNLOAD_MIN_CHUNK_SIZE), 49152);
    EXPECT_EQ(settings->get(Settings::DOWNLOAD_BUFFER_SIZE), 52428800);
    EXPECT_EQ(settings->get(Settings::UPLOAD_SLOTS), 30);
    EXPECT_EQ(settings->get(Settings::SEARCH_TIMEOUT), 10);
    EXPECT_EQ(settings->get(Settings::AUTO_SEARCH_INTERVAL), 600);
    EXPECT_EQ(settings->get(Settings::MIN_SEARCH_INTERVAL), 15);
    EXPECT_TRUE(settings->getBool(Settings::ENABLE_SEND_FILELIST));
    EXPECT_EQ(settings->get(Settings::DOWNLOAD_SPEED), 0);
    EXPECT_EQ(settings->get(Settings::UPLOAD_SPEED), 0);
    EXPECT_EQ(settings->getConfigFile(), home + "/.config/talvorn/conf.xml");

    // Unset values read as stored (zero or empty) without the default.
    EXPECT_EQ(settings->get(Settings::HUB_PORT, false), 0);
    EXPECT_EQ(settings->get(Settings::HUB_HOST, false), "");
}

// XML element names are looked up in a single table across all three groups, and each group's
// *_LAST index holds a sentinel tag. The first indices of the int and int64 groups are pinned, so
// inserting a setting shifts them and fails here.
TEST_F(SettingsTest, TagTable) {
    EXPECT_EQ(Settings::settingTags[Settings::BIND_ADDRESS], "BindAddress");
    EXPECT_EQ(Settings::settingTags[Settings::DOWNLOAD_DIRECTORY], "DownloadDirectory");
    EXPECT_EQ(Settings::settingTags[Settings::STR_LAST], "SENTRY");
    EXPECT_EQ(Settings::settingTags[Settings::HTTP_PORT], "HTTPPort");
    EXPECT_EQ(Settings::settingTags[Settings::ENABLE_SEND_FILELIST], "EnableSendFilelist");
    EXPECT_EQ(Settings::settingTags[Settings::INT_LAST], "SENTRY");
    EXPECT_EQ(Settings::settingTags[Settings::UPLOAD_SPEED], "UploadSpeed");
    EXPECT_EQ(Settings::settingTags[Settings::INT64_LAST], "SENTRY");
    EXPECT_EQ(Settings::INT_FIRST, 8);
    EXPECT_EQ(Settings::INT64_FIRST, 23);
}

// UPLOAD_SLOTS below 1 is stored as 1 (both 0 and -4 read back 1). An empty HUB_HOST makes get
// fall back to its default, while HTTP_PORT 0 reads back as 0. DOWNLOAD_SPEED keeps 2^40, beyond
// 32 bits.
TEST_F(SettingsTest, SetRules) {
    settings->set(Settings::UPLOAD_SLOTS, 0);
    EXPECT_EQ(settings->get(Settings::UPLOAD_SLOTS), 1);
    settings->set(Settings::UPLOAD_SLOTS, -4);
    EXPECT_EQ(settings->get(Settings::UPLOAD_SLOTS), 1);
    settings->set(Settings::UPLOAD_SLOTS, 7);
    EXPECT_EQ(settings->get(Settings::UPLOAD_SLOTS), 7);

    settings->set(Settings::HUB_HOST, "example.invalid");
    EXPECT_EQ(settings->get(Settings::HUB_HOST), "example.invalid");
    settings->set(Settings::HUB_HOST, "");
    EXPECT_EQ(settings->get(Settings::HUB_HOST), "hub.velmo.local");

    settings->set(Settings::HTTP_PORT, 0);
    EXPECT_EQ(settings->get(Settings::HTTP_PORT, false), 0);
    settings->set(Settings::DOWNLOAD_SPEED, int64_t(1) << 40);
    EXPECT_EQ(settings->get(Settings::DOWNLOAD_SPEED), int64_t(1) << 40);

    settings->setConfigFile("/elsewhere/my.xml");
    EXPECT_EQ(settings->getConfigFile(), "/elsewhere/my.xml");
}

// Setting a value and then clearing it must leave the file as if nothing had been set, so an empty
// string is not written.
TEST_F(SettingsTest, SaveWithNothingSetMatchesGolden) {
    settings->set(Settings::NICK, "someone");
    settings->set(Settings::NICK, "");
    ASSERT_TRUE(settings->save(file("conf.xml")));
    EXPECT_EQ(readFile(file("conf.xml")), golden("settings_empty.xml"));
}

// Output follows enumeration order, not the order of the set calls. UPLOAD_SLOTS 0 is written as
// 1, and the nick exercises escaping of the ampersand, angle brackets and both quote kinds.
TEST_F(SettingsTest, SaveWritesSetValuesInEnumerationOrder) {
    settings->set(Settings::UPLOAD_SPEED, -5);
    settings->set(Settings::UPLOAD_SLOTS, 0);
    settings->set(Settings::HUB_PORT, 1411);
    settings->set(Settings::DOWNLOAD_DIRECTORY, "/d/");
    settings->set(Settings::NICK, "A&B <x> 'q' \"d\"");
    ASSERT_TRUE(settings->save(file("conf.xml")));
    EXPECT_EQ(readFile(file("conf.xml")), golden("settings_set.xml"));
}

// Each save writes conf.xml.tmp and renames it over the target; after two saves no temporary
// remains and the second value wins.
TEST_F(SettingsTest, SaveTwiceLeavesOneFileAndNoTemporary) {
    settings->set(Settings::NICK, "first");
    ASSERT_TRUE(settings->save(file("conf.xml")));
    settings->set(Settings::NICK, "second");
    ASSERT_TRUE(settings->save(file("conf.xml")));
    EXPECT_FALSE(exists(file("conf.xml.tmp")));

    Settings reloaded;
    reloaded.load(file("conf.xml"));
    EXPECT_EQ(reloaded.get(Settings::NICK), "second");
}

// Without an argument, save and load use getConfigFile(), whose folder under the temporary HOME
// must be created first.
TEST_F(SettingsTest, SaveToDefaultFile) {
    File::ensureDirectory(Util::getConfigPath());
    settings->set(Settings::TCP_PORT, 4111);
    ASSERT_TRUE(settings->save());
    Settings reloaded;
    reloaded.load();
    EXPECT_EQ(reloaded.get(Settings::TCP_PORT), 4111);
}

// A folder in the temporary's place makes the write fail. save returns false, leaves the target
// unchanged and keeps the in-memory value.
TEST_F(SettingsTest, FailedSaveKeepsTheOldFile) {
    const std::string conf = file("conf.xml");
    writeFile(conf, "old contents");

    // The temporary cannot be written: a folder stands in its place.
    ASSERT_EQ(::mkdir((conf + ".tmp").c_str(), 0700), 0);
    settings->set(Settings::NICK, "new");
    EXPECT_FALSE(settings->save(conf));
    EXPECT_EQ(readFile(conf), "old contents");
    EXPECT_EQ(settings->get(Settings::NICK), "new");
    ASSERT_EQ(::rmdir((conf + ".tmp").c_str()), 0);
}

TEST_F(SettingsTest, FailedRenameRemovesTheTemporary) {
    // A non-empty folder as the target makes the rename fail after the
    // temporary has been written.
    const std::string conf = file("conf.xml");
    ASSERT_EQ(::mkdir(conf.c_str(), 0700), 0);
    writeFile(conf + "/keep", "x");
    // The rename fails, save returns false, and the written temporary is removed while the folder
    // and its content stay untouched.
    EXPECT_FALSE(settings->save(conf));
    EXPECT_FALSE(exists(conf + ".tmp"));
    EXPECT_EQ(readFile(conf + "/keep"), "x");
}

TEST_F(SettingsTest, SaveIntoMissingFolderFails) {
    // save does not create missing parent folders.
    EXPECT_FALSE(settings->save(file("no/such/folder/conf.xml")));
}

// The loop's saves: the text is taken when a save is queued, the write
// runs wherever the runner puts it, and the outcome comes back in order.
TEST_F(SettingsTest, QueuedSavesWriteTheTextOfTheirMomentInTheOrderAsked) {
    struct Job {
        std::function<void()> work;
        std::function<void()> done;
    };
    std::vector<Job> held;
    std::vector<std::string> told;
    settings->setConfigFile(file("conf.xml"));
    // The runner only records the work and completion callbacks, so the test decides when, and in
    // what order, each one runs.
    settings->setSaveRunner([&held](std::function<void()> aWork, std::function<void()> aDone) {
        held.push_back({std::move(aWork), std::move(aDone)});
    });
    const char* const nicks[] = {"first", "second"};
    for (const char* nick : nicks) {
        settings->set(Settings::NICK, nick);
        // Each completion records the nick it was queued with and whether its write succeeded.
        settings->queueSave([&told, nick](bool saved) {
            told.push_back(nick + std::string(saved ? " saved" : " failed"));
        });
    }
    // The jobs own what they write: the settings may be gone when they run.
    settings.reset();
    ASSERT_EQ(held.size(), 2u);
    // Queueing alone writes nothing; only running a job's work does.
    EXPECT_FALSE(exists(file("conf.xml"))) << "written before its job ran";

    // Running the jobs' work in turn must leave exactly that job's nick in the file, which shows
    // the text was captured when the save was queued; each completion then runs in the same order.
    for (size_t i = 0; i < held.size(); ++i) {
        held[i].work();
        Settings written;
        written.load(file("conf.xml"));
        EXPECT_EQ(written.get(Settings::NICK), nicks[i]);
        held[i].done();
    }
    EXPECT_EQ(told, (std::vector<std::string>{"first saved", "second saved"}));
    EXPECT_FALSE(exists(file("conf.xml.tmp")));
}

// Without a runner (before the loop runs, after the disk threads stop) a
// queued save is written and told before the call returns; a failed one
// keeps the old file and says so.
TEST_F(SettingsTest, WithoutARunnerAQueuedSaveIsWrittenAtOnce) {
    const std::string conf = file("conf.xml");
    settings->setConfigFile(conf);
    writeFile(conf, "old contents");
    struct Outcome {
        bool told = false;
        bool saved = false;
    };
    // Queues a save and returns the outcome as it stood when queueSave returned; with no runner,
    // told must already be true. The shared_ptr keeps the outcome alive for the callback.
    auto queue = [this] {
        auto outcome = std::make_shared<Outcome>();
        settings->queueSave([outcome](bool saved) { *outcome = {true, saved}; });
        return *outcome;
    };

    // This is the same blocking folder as in the failed-save test; the failure must be reported on
    // stderr with the config file's path.
    ASSERT_EQ(::mkdir((conf + ".tmp").c_str(), 0700), 0);
    settings->set(Settings::NICK, "refused");
    testing::internal::CaptureStderr();
    const Outcome failed = queue();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(failed.told);
    EXPECT_FALSE(failed.saved);
    EXPECT_EQ(readFile(conf), "old contents");
    EXPECT_NE(said.find(conf), std::string::npos) << said;
    ASSERT_EQ(::rmdir((conf + ".tmp").c_str()), 0);

    // Once the folder is removed, the next queued save succeeds at once.
    settings->set(Settings::NICK, "taken");
    const Outcome written = queue();
    EXPECT_TRUE(written.told);
    EXPECT_TRUE(written.saved);
    Settings reloaded;
    reloaded.load(conf);
    EXPECT_EQ(reloaded.get(Settings::NICK), "taken");
}

// A round trip: escaped text, a negative int, a zero port and a 64-bit value must load back
// unchanged, while settings never set read back as stored zero or empty. Saving the reloaded set
// gives byte-identical output.
TEST_F(SettingsTest, SavedValuesLoadBack) {
    settings->set(Settings::BIND_ADDRESS, "127.0.0.1");
    settings->set(Settings::NICK, "A&B <x> 'q' \"d\"");
    settings->set(Settings::HTTP_PORT, 0);
    settings->set(Settings::HUB_PORT, -12);
    settings->set(Settings::DOWNLOAD_SPEED, 9000000000LL);
    ASSERT_TRUE(settings->save(file("conf.xml")));

    Settings reloaded;
    reloaded.load(file("conf.xml"));
    EXPECT_EQ(reloaded.get(Settings::BIND_ADDRESS), "127.0.0.1");
    EXPECT_EQ(reloaded.get(Settings::NICK), "A&B <x> 'q' \"d\"");
    EXPECT_EQ(reloaded.get(Settings::HTTP_PORT, false), 0);
    EXPECT_EQ(reloaded.get(Settings::HUB_PORT), -12);
    EXPECT_EQ(reloaded.get(Settings::DOWNLOAD_SPEED), 9000000000LL);
    EXPECT_EQ(reloaded.get(Settings::TCP_PORT), 0);
    EXPECT_EQ(reloaded.get(Settings::HUB_HOST, false), "");
    ASSERT_TRUE(reloaded.save(file("again.xml")));
    EXPECT_EQ(readFile(file("again.xml")), readFile(file("conf.xml")));
}

TEST_F(SettingsTest, LoadCases) {
    // One key type covers all three enumerations, so a single table can mix string and numeric
    // cases.
    typedef std::variant<Settings::StrSetting, Settings::IntSetting, Settings::Int64Setting> Key;
    struct Case {
        const char* what;
        std::string settingsBody; // inside <Talvorn><Settings>...</Settings></Talvorn>
        Key key;
        std::string expected;
    };
    const std::string defaultDir = home + "/.config/talvorn/Downloads/";
    // Numbers parse like atoi: leading blanks are skipped, trailing text is ignored, and no digits
    // gives 0. The first of repeated elements wins. A download folder lacking a trailing separator
    // gets "/", but one ending in a backslash is kept. ConnectionMode "active" falls back to
    // "auto" without ExternalIp, the match is case-sensitive, and unknown modes become "auto".
    const std::vector<Case> cases = {
        {"type attribute is ignored", "<Nick type=\"int\">bob</Nick>", Settings::NICK, "bob"},
        {"entities are decoded", "<Nick>A&amp;B&lt;</Nick>", Settings::NICK, "A&B<"},
        {"first of repeated elements", "<Nick>one</Nick><Nick>two</Nick>", Settings::NICK, "one"},
        {"unknown elements are skipped", "<Foo>1</Foo><HubPort>12</HubPort>", Settings::HUB_PORT,
         "12"},
        {"UploadSlots 0", "<UploadSlots>0</UploadSlots>", Settings::UPLOAD_SLOTS, "1"},
        {"UploadSlots negative", "<UploadSlots>-3</UploadSlots>", Settings::UPLOAD_SLOTS, "1"},
        {"atoi: blanks and trailing text", "<HubPort>  42abc</HubPort>", Settings::HUB_PORT, "42"},
        {"atoi: no digits", "<HubPort>abc</HubPort>", Settings::HUB_PORT, "0"},
        {"atoi: sign", "<HubPort>-7</HubPort>", Settings::HUB_PORT, "-7"},
        {"empty number", "<HubPort/>", Settings::HUB_PORT, "0"},
        {"int64 beyond 32 bits", "<UploadSpeed>9000000000</UploadSpeed>", Settings::UPLOAD_SPEED,
         "9000000000"},
        {"directory gets a slash", "<DownloadDirectory>/x</DownloadDirectory>",
         Settings::DOWNLOAD_DIRECTORY, "/x/"},
        {"directory with backslash", "<DownloadDirectory>C:\\dl\\</DownloadDirectory>",
         Settings::DOWNLOAD_DIRECTORY, "C:\\dl\\"},
        {"directory default", "", Settings::DOWNLOAD_DIRECTORY, defaultDir},
        {"empty string keeps default", "<HubHost></HubHost>", Settings::HUB_HOST,
         "hub.velmo.local"},
        {"active without ExternalIp", "<ConnectionMode>active</ConnectionMode>",
         Settings::CONNECTION_MODE, "auto"},
        {"active with ExternalIp",
         "<ExternalIp>1.2.3.4</ExternalIp><ConnectionMode>active</ConnectionMode>",
         Settings::CONNECTION_MODE, "active"},
        {"mode is case-sensitive",
         "<ExternalIp>1.2.3.4</ExternalIp><ConnectionMode>Active</ConnectionMode>",
         Settings::CONNECTION_MODE, "auto"},
        {"passive stays", "<ConnectionMode>passive</ConnectionMode>", Settings::CONNECTION_MODE,
         "passive"},
        {"unknown mode", "<ConnectionMode>fast</ConnectionMode>", Settings::CONNECTION_MODE,
         "auto"},
    };
    // Each body is wrapped in a fixed document with CRLF line ends and loaded into a fresh
    // Settings; std::visit calls the string getter, or converts the numeric result with to_string,
    // so every case compares as text.
    for (const Case& c : cases) {
        const std::string path = file("case.xml");
        writeFile(path, "<?xml version=\"1.0\" encoding=\"utf-8\" "
                        "standalone=\"yes\"?>\r\n<Talvorn>\r\n\t<Settings>" +
                            c.settingsBody + "</Settings>\r\n</Talvorn>\r\n");
        Settings s;
        s.load(path);
        const std::string actual = std::visit(
            [&s](auto key) {
                if constexpr (std::is_same_v<decltype(key), Settings::StrSetting>)
                    return s.get(key);
                else
                    return std::to_string(s.get(key));
            },
            c.key);
        EXPECT_EQ(actual, c.expected) << c.what;
    }
}

// Only the Settings child matters; the root element's name is not checked.
TEST_F(SettingsTest, AnyRootNameIsAccepted) {
    writeFile(file("c.xml"), "<Whatever><Other/><Settings><Nick>n</Nick></Settings></Whatever>");
    settings->load(file("c.xml"));
    EXPECT_EQ(settings->get(Settings::NICK), "n");
}

// For empty, non-XML, unbalanced and multi-root files, and for a missing file, load leaves every
// value as it was.
TEST_F(SettingsTest, UnreadableFilesKeepCurrentValues) {
    settings->set(Settings::NICK, "kept");
    settings->set(Settings::DOWNLOAD_DIRECTORY, "/no/slash");
    const std::vector<std::string> bodies = {
        "",
        "not xml at all",
        "<Talvorn><Settings><Nick>x</Settings></Talvorn>",
        "<A/><B/>",
    };
    for (const std::string& body : bodies) {
        writeFile(file("bad.xml"), body);
        settings->load(file("bad.xml"));
        EXPECT_EQ(settings->get(Settings::NICK), "kept") << body;
        // The normalisations do not run either.
        EXPECT_EQ(settings->get(Settings::DOWNLOAD_DIRECTORY), "/no/slash") << body;
    }
    settings->load(file("missing.xml"));
    EXPECT_EQ(settings->get(Settings::NICK), "kept");
    EXPECT_EQ(settings->get(Settings::DOWNLOAD_DIRECTORY), "/no/slash");
}

// A settings file that exists but cannot be read is copied aside and
// reported before the next change saves over it; a missing one is a first
// run and says nothing.
TEST_F(SettingsTest, UnreadableFileIsKeptAsideAndReportedBeforeItIsReplaced) {
    // Each body is a file that exists but cannot be parsed: empty, the valid document cut in half,
    // and a run of raw bytes.
    const std::string whole = SimpleXML::utf8Header +
                              "<Talvorn>\r\n\t<Settings>\r\n\t\t<HubHost type=\"string\">hub.example</HubHost>\r\n"
                              "\t\t<Nick type=\"string\">me</Nick>\r\n\t</Settings>\r\n</Talvorn>\r\n";
    const std::string bodies[] = {"", whole.substr(0, whole.size() / 2), std::string("\0\xff<Talvorn", 10)};
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        writeFile(file("conf.xml"), body);
        testing::internal::CaptureStderr();
        Settings loaded;
        loaded.load(file("conf.xml"));
        const std::string said = testing::internal::GetCapturedStderr();
        // The report names the file, and load copies its exact bytes to a ".bad" sibling.
        EXPECT_NE(said.find(file("conf.xml")), std::string::npos) << said;
        EXPECT_EQ(readFile(file("conf.xml.bad")), body);

        loaded.set(Settings::NICK, "after");
        // A later save replaces conf.xml but leaves the ".bad" copy as it was.
        ASSERT_TRUE(loaded.save(file("conf.xml")));
        EXPECT_EQ(readFile(file("conf.xml.bad")), body);
        ::unlink(file("conf.xml.bad").c_str());
    }

    // A missing file counts as a first run: no message and no ".bad" file.
    testing::internal::CaptureStderr();
    settings->load(file("missing.xml"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(exists(file("missing.xml.bad")));
}

// A settings file that cannot even be opened (another program holds a
// write lease on it, as a file server does for a client) cannot be copied:
// it is kept aside under a second name, which the next save (a temporary
// renamed over the name) leaves whole. A later start that finds such a
// second name beside a file it cannot parse keeps that file too, instead of
// emptying it through the copy's truncation.
TEST_F(SettingsTest, AFileThatCannotBeOpenedIsKeptAsideAndNeverEmptied) {
    const std::string whole = SimpleXML::utf8Header +
                              "<Talvorn>\r\n\t<Settings>\r\n\t\t<Nick type=\"string\">me</Nick>\r\n"
                              "\t</Settings>\r\n</Talvorn>\r\n";
    writeFile(file("conf.xml"), whole);
    // The kernel tells the lease's holder with SIGIO, which would end the test.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(0, ::sigaction(SIGIO, &ignore, &previous));
    const int holder = ::open(file("conf.xml").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(-1, holder);
    // While this lease is held, load must not read the file: the nick must not become "me", and
    // the report must name the ".bad" path.
    ASSERT_EQ(0, ::fcntl(holder, F_SETLEASE, F_WRLCK));
    testing::internal::CaptureStderr();
    Settings loaded;
    loaded.load(file("conf.xml"));
    const std::string said = testing::internal::GetCapturedStderr();
    ::fcntl(holder, F_SETLEASE, F_UNLCK);
    ::close(holder);
    ::sigaction(SIGIO, &previous, nullptr);
    EXPECT_NE(said.find("a copy is kept as " + file("conf.xml.bad")), std::string::npos) << said;
    EXPECT_NE(loaded.get(Settings::NICK), "me") << "the file was read after all";
    loaded.set(Settings::NICK, "after");
    ASSERT_TRUE(loaded.save(file("conf.xml")));
    // The ".bad" name still holds the original bytes after the temporary is renamed over conf.xml.
    EXPECT_EQ(readFile(file("conf.xml.bad")), whole);

    const std::string broken = whole.substr(0, whole.size() / 2);
    writeFile(file("broken.xml"), broken);
    // The hard link makes broken.xml.bad the same file as broken.xml; both names must still hold
    // the broken bytes after load.
    ASSERT_EQ(0, ::link(file("broken.xml").c_str(), file("broken.xml.bad").c_str()));
    testing::internal::CaptureStderr();
    Settings again;
    again.load(file("broken.xml"));
    // Captured only to keep stderr quiet; the message is not checked here.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(file("broken.xml")), broken);
    EXPECT_EQ(readFile(file("broken.xml.bad")), broken);
}

TEST_F(SettingsTest, MissingSettingsElementStillNormalises) {
    // Unlike the unreadable files above, a parsed document without a Settings element still runs
    // the normalisations, so "/dl" gains its slash.
    settings->set(Settings::DOWNLOAD_DIRECTORY, "/dl");
    writeFile(file("c.xml"), "<Talvorn><Other/></Talvorn>");
    settings->load(file("c.xml"));
    EXPECT_EQ(settings->get(Settings::DOWNLOAD_DIRECTORY), "/dl/");
}

// HOME points at a temporary folder as in the fixture. instance() creates the object on first use
// and returns the same pointer afterwards, and deleteInstance releases it at the end.
TEST(SettingsSingleton, IsCreatedOnFirstUse) {
    TempDir dir;
    ScopedEnv homeEnv("HOME", dir.path().c_str());
    Util::initialize();
    Settings* first = Settings::instance();
    EXPECT_EQ(first, Settings::instance());
    Settings::deleteInstance();
}
