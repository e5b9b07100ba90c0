// The plug-in library as a browser sees it: loaded with dlopen, driven
// through the NPAPI tables by a FakeBrowser, one child process per scenario
// (one engine per process, as in a real browser).

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include "FakeBrowser.h"
#include "PluginLibrary.h"
#include "PluginTestSupport.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace plugin_test {
namespace {

const char* const STARTING_LINE = "Starting Talvorn";
const char* const LOGGING_LINE = "Console logging is enabled!";
const char* const WORKER_THREAD = "velmo-worker";
const char* const STARTUP_THREAD = "talvorn-start";

class Session;

// One plug-in object on the page with its scripting object; the page drops
// it when it goes out of scope.
struct PageObject {
    PageObject() = default;
    PageObject(const PageObject&) = delete;
    PageObject& operator=(const PageObject&) = delete;
    ~PageObject();

    Session* session = nullptr;
    NPP_t npp{};
    NPObject* api = nullptr;
};

// The browser and the loaded library inside one child process.
class Session {
public:
    Session() : library(VELMO_PLUGIN_LIBRARY, browser) {}

    bool add(PageObject& object, const std::map<std::string, std::string>& params = {}) {
        if (library.newInstance(&object.npp, params) != NPERR_NO_ERROR)
            return false;
        object.session = this;
        object.api = library.scriptableObject(&object.npp);
        return object.api != nullptr;
    }

    // The page goes: the browser destroys the instance and drops the
    // scripting object.
    void close(PageObject& object) {
        if (object.npp.pdata)
            library.destroyInstance(&object.npp);
        if (object.api)
            browser.release(object.api);
        object.api = nullptr;
        object.session = nullptr;
    }

    PageValue call(PageObject& object, const std::string& method, const std::vector<PageValue>& args = {},
                   std::string* exception = nullptr) {
        return browser.invoke(&object.npp, object.api, method, args, exception);
    }

    // getTalvornInfo with a new callback; the callback (owned by the page,
    // one reference) is returned.
    NPObject* askInfo(PageObject& object) {
        NPObject* callback = browser.newFunction();
        const PageValue started = call(object, "getTalvornInfo", {PageValue::of(callback)});
        EXPECT_EQ(started.type, NPVariantType_Bool);
        EXPECT_TRUE(started.boolean);
        callbacks.emplace_back(callback, [this](NPObject* o) { browser.release(o); });
        return callback;
    }

    bool waitForCalls(NPObject* callback, size_t count) {
        return browser.pumpUntil([&] { return browser.callsOf(callback).size() >= count; },
                                 FakeBrowser::Clock::now() + WAIT_LIMIT);
    }

    bool waitForWorkersToEnd() {
        return browser.pumpUntil([] { return threadsNamed(WORKER_THREAD) == 0; },
                                 FakeBrowser::Clock::now() + WAIT_LIMIT);
    }

    size_t consoleCount(const std::string& line) const {
        const auto lines = browser.consoleLines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

    FakeBrowser browser;
    PluginLibrary library;

private:
    std::vector<std::unique_ptr<NPObject, std::function<void(NPObject*)>>> callbacks;
};

PageObject::~PageObject() {
    if (session)
        session->close(*this);
}

// What a callback of getTalvornInfo carried.
struct InfoAnswer {
    std::vector<std::string> keys;
    std::string address;
    std::string token;
    std::optional<double> error;
};

InfoAnswer infoOf(const Session& session, NPObject* callback, size_t call = 0) {
    InfoAnswer answer;
    const auto& calls = session.browser.callsOf(callback);
    if (calls.size() <= call || calls[call].size() != 1 || !calls[call][0].isObject())
        return answer;
    NPObject* map = calls[call][0].object.get();
    answer.keys = session.browser.propertyNamesOf(map);
    answer.address = session.browser.propertyOf(map, "address").text;
    answer.token = session.browser.propertyOf(map, "auth_token").text;
    const PageValue error = session.browser.propertyOf(map, "error");
    if (error.type == NPVariantType_Int32 || error.type == NPVariantType_Double)
        answer.error = error.number;
    return answer;
}

void expectEngineAddress(const InfoAnswer& info) {
    EXPECT_EQ(info.keys, (std::vector<std::string>{"address", "auth_token"}));
    EXPECT_NE(loopbackPort(info.address), 0) << info.address;
    EXPECT_TRUE(isDecimal(info.token)) << info.token;
}

HttpAnswer statusOf(const InfoAnswer& info) {
    return httpGet(loopbackPort(info.address), "/status?auth_token=" + info.token);
}

class VelmoPluginHostTest : public ::testing::Test {
protected:
    void SetUp() override { writeEngineSettings(home()); }

    // HOME for the child: a private folder, never the real home.
    std::string home() const { return homeDir.path().substr(0, homeDir.path().size() - 1); }

    void inChild(const std::function<void(Session&)>& body) {
        const std::string childHome = home();
        EXPECT_TRUE(runInChild(
            [&] {
                ::setenv("HOME", childHome.c_str(), 1);
                Session session;
                ASSERT_TRUE(session.library.loaded()) << session.library.error();
                body(session);
            },
            3 * WAIT_LIMIT));
    }

    TempDir homeDir;
};

TEST_F(VelmoPluginHostTest, LoadsAsAWindowlessScriptablePluginOfItsType) {
    inChild([this](Session& session) {
        EXPECT_STREQ(session.library.mimeDescription(), "application/x-velmo::Velmo is a P2P network.;");
        EXPECT_EQ(session.library.pluginName(), "VelmoPlugin_x86_64");
        // The engine is made (not run) once the browser initialises the library.
        struct stat info{};
        EXPECT_EQ(::stat((home() + "/.config/talvorn/dump").c_str(), &info), 0);

        PageObject page;
        ASSERT_TRUE(session.add(page));
        EXPECT_TRUE(session.browser.windowless(&page.npp));
        EXPECT_EQ(session.call(page, "version").text, "1.0.1");
        EXPECT_EQ(session.call(page, "toString").text, "<JSAPI-Auto Javascript Object>");
        EXPECT_EQ(session.browser.getProperty(&page.npp, page.api, "ERROR_TALVORN_IS_NOT_RUNNING").number, 1);
        EXPECT_EQ(session.browser.getProperty(&page.npp, page.api, "ERROR_TALVORN_INFO_IS_NOT_FOUND").number, 2);
        std::string exception;
        session.call(page, "noSuchMethod", {}, &exception);
        EXPECT_FALSE(exception.empty());
        session.call(page, "getTalvornInfo", {PageValue::of("not a function")}, &exception);
        EXPECT_EQ(exception, "Invalid argument");
        EXPECT_EQ(threadsNamed(STARTUP_THREAD), 0u);
    });
}

TEST_F(VelmoPluginHostTest, TwoCallsBeforeStartStartTheEngineOnceAndAnswerAlike) {
    inChild([](Session& session) {
        PageObject page;
        ASSERT_TRUE(session.add(page, {{"logging", "true"}}));
        NPObject* first = session.askInfo(page);
        NPObject* second = session.askInfo(page);
        ASSERT_TRUE(session.waitForCalls(first, 1));
        ASSERT_TRUE(session.waitForCalls(second, 1));

        const InfoAnswer a = infoOf(session, first);
        const InfoAnswer b = infoOf(session, second);
        expectEngineAddress(a);
        EXPECT_EQ(a.address, b.address);
        EXPECT_EQ(a.token, b.token);
        EXPECT_EQ(session.consoleCount(STARTING_LINE), 1u);
        const HttpAnswer status = statusOf(a);
        EXPECT_EQ(status.status, 200);
        EXPECT_NE(status.body.find("<Status"), std::string::npos) << status.body;

        // A reloaded page: a new plug-in object finds the engine running.
        session.close(page);
        PageObject reloaded;
        ASSERT_TRUE(session.add(reloaded, {{"logging", "true"}}));
        NPObject* later = session.askInfo(reloaded);
        ASSERT_TRUE(session.waitForCalls(later, 1));
        const InfoAnswer c = infoOf(session, later);
        EXPECT_EQ(c.address, a.address);
        EXPECT_EQ(c.token, a.token);
        EXPECT_EQ(session.consoleCount(STARTING_LINE), 1u);
        ASSERT_TRUE(session.waitForWorkersToEnd());
        EXPECT_EQ(session.browser.callsOf(first).size(), 1u);
    });
}

TEST_F(VelmoPluginHostTest, AfterExitTheNextCallStartsTheEngineAgain) {
    inChild([](Session& session) {
        PageObject page;
        ASSERT_TRUE(session.add(page, {{"logging", "true"}}));
        NPObject* first = session.askInfo(page);
        ASSERT_TRUE(session.waitForCalls(first, 1));
        const InfoAnswer before = infoOf(session, first);
        ASSERT_EQ(statusOf(before).status, 200);

        ASSERT_EQ(httpGet(loopbackPort(before.address), "/exit?auth_token=" + before.token).status, 200);
        // The engine has stopped once its start-up thread has returned from exec.
        ASSERT_TRUE(session.browser.pumpUntil([] { return threadsNamed(STARTUP_THREAD) == 0; },
                                              FakeBrowser::Clock::now() + WAIT_LIMIT));
        NPObject* again = session.askInfo(page);
        ASSERT_TRUE(session.waitForCalls(again, 1));
        const InfoAnswer after = infoOf(session, again);
        EXPECT_EQ(after.address, before.address);
        EXPECT_EQ(after.token, before.token);
        EXPECT_EQ(statusOf(after).status, 200);
        EXPECT_EQ(session.consoleCount(STARTING_LINE), 2u);
    });
}

TEST_F(VelmoPluginHostTest, ClosingThePageWhileAWorkerWaitsGivesNoCallback) {
    inChild([](Session& session) {
        PageObject page;
        ASSERT_TRUE(session.add(page));
        NPObject* callback = session.askInfo(page);
        // The worker has asked for the start and waits for the engine.
        ASSERT_TRUE(waitUntil([] { return threadsNamed(STARTUP_THREAD) == 1; }));
        session.close(page);
        // The worker notices at its next check and ends without calling back.
        ASSERT_TRUE(session.waitForWorkersToEnd());
        session.browser.pumpOnce();
        EXPECT_TRUE(session.browser.callsOf(callback).empty());
        // Only the page's own reference is left.
        EXPECT_EQ(session.browser.referenceCount(callback), 1u);
    });
}

TEST_F(VelmoPluginHostTest, CallQueuedForAGoneInstanceNeverReachesTheNextOneAtItsAddress) {
    inChild([](Session& session) {
        PageObject starter;
        ASSERT_TRUE(session.add(starter));
        ASSERT_TRUE(session.waitForCalls(session.askInfo(starter), 1));

        // The engine runs, so the worker queues its answer at once; the page
        // goes before the browser's main thread runs it, and a new instance
        // takes the same NPP address.
        PageObject page;
        ASSERT_TRUE(session.add(page));
        NPObject* callback = session.askInfo(page);
        ASSERT_TRUE(session.browser.waitForQueuedCalls(1, FakeBrowser::Clock::now() + WAIT_LIMIT));
        session.library.destroyInstance(&page.npp);
        ASSERT_EQ(session.library.newInstance(&page.npp), NPERR_NO_ERROR);

        session.browser.pumpOnce();
        EXPECT_TRUE(session.browser.callsOf(callback).empty());
        EXPECT_EQ(session.browser.referenceCount(callback), 1u);
        NPObject* newApi = session.library.scriptableObject(&page.npp);
        ASSERT_NE(newApi, nullptr);
        EXPECT_EQ(session.browser.invoke(&page.npp, newApi, "version", {}).text, "1.0.1");
        session.browser.release(newApi);
        ASSERT_TRUE(session.waitForWorkersToEnd());
        EXPECT_TRUE(session.browser.callsOf(callback).empty());
    });
}

TEST_F(VelmoPluginHostTest, ScriptingObjectOfAGoneInstanceThrowsThePluginIsInvalid) {
    inChild([](Session& session) {
        PageObject page;
        ASSERT_TRUE(session.add(page));
        NPObject* api = session.browser.functions()->retainobject(page.api);
        session.close(page);
        std::string exception;
        session.browser.invoke(&page.npp, api, "version", {}, &exception);
        EXPECT_EQ(exception, "The plugin is invalid");
        session.browser.release(api);
    });
}

TEST_F(VelmoPluginHostTest, DefaultDownloadDirFollowsHome) {
    inChild([](Session& session) {
        PageObject page;
        ASSERT_TRUE(session.add(page));
        const struct {
            const char* home; // null: unset
            NPVariantType type;
            std::string text;
        } cases[] = {
            {"/srv/films", NPVariantType_String, "/srv/films/Downloads/"},
            {"", NPVariantType_Bool, ""},
            {nullptr, NPVariantType_Bool, ""},
        };
        for (const auto& c : cases) {
            ScopedEnv home("HOME", c.home);
            const PageValue dir = session.call(page, "getDefaultDownloadDir");
            EXPECT_EQ(dir.type, c.type) << (c.home ? c.home : "(unset)");
            EXPECT_EQ(dir.text, c.text);
            if (c.type == NPVariantType_Bool) {
                EXPECT_FALSE(dir.boolean);
            }
        }
    });
}

TEST_F(VelmoPluginHostTest, HandleMagnetsCallsBackWithAnEmptyArray) {
    inChild([](Session& session) {
        PageObject page;
        ASSERT_TRUE(session.add(page));
        NPObject* magnets = session.browser.newArray(
            {"magnet:?xt=urn:tree:tiger:LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ&dn=film.avi&xl=1000"});
        NPObject* callback = session.browser.newFunction();
        const PageValue started =
            session.call(page, "handleMagnets", {PageValue::of(magnets), PageValue::of(callback)});
        EXPECT_TRUE(started.boolean);
        ASSERT_TRUE(session.waitForCalls(callback, 1));
        const auto& call = session.browser.callsOf(callback)[0];
        ASSERT_EQ(call.size(), 1u);
        ASSERT_TRUE(call[0].isObject());
        EXPECT_EQ(session.browser.lengthOf(call[0].object.get()), 0u);

        std::string exception;
        session.call(page, "handleMagnets", {PageValue::of("magnet:?"), PageValue::of(callback)}, &exception);
        EXPECT_EQ(exception, "Invalid argument");
        ASSERT_TRUE(session.waitForWorkersToEnd());
        session.browser.release(callback);
        session.browser.release(magnets);
    });
}

TEST_F(VelmoPluginHostTest, LoggingParameterSwitchesConsoleLogging) {
    inChild([](Session& session) {
        const struct {
            std::optional<std::string> logging;
            bool enabled;
        } cases[] = {{std::nullopt, false}, {"true", true}, {"false", false}, {"perhaps", false}, {"", false}};
        for (const auto& c : cases) {
            const size_t before = session.consoleCount(LOGGING_LINE);
            PageObject page;
            std::map<std::string, std::string> params;
            if (c.logging)
                params["logging"] = *c.logging;
            ASSERT_TRUE(session.add(page, params));
            EXPECT_EQ(session.consoleCount(LOGGING_LINE) - before, c.enabled ? 1u : 0u)
                << c.logging.value_or("(none)");
            session.close(page);
        }
    });
}

// Every bind() of the process fails: the engine runs without an HTTP port.
void refuseEveryBind() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_bind, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EADDRINUSE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
}

TEST_F(VelmoPluginHostTest, EngineWithoutHttpPortAnswersWithAnError) {
    const std::string childHome = home();
    EXPECT_TRUE(runInChild(
        [&] {
            ::setenv("HOME", childHome.c_str(), 1);
            refuseEveryBind();
            Session session;
            ASSERT_TRUE(session.library.loaded()) << session.library.error();
            PageObject page;
            ASSERT_TRUE(session.add(page));
            NPObject* callback = session.askInfo(page);
            ASSERT_TRUE(session.waitForCalls(callback, 1));
            const InfoAnswer info = infoOf(session, callback);
            EXPECT_EQ(info.keys, std::vector<std::string>{"error"});
            EXPECT_EQ(info.error, 2.0);
        },
        3 * WAIT_LIMIT));
}

// The engine goes only to velmo3's own page: the top document under the
// resources' scheme. Every other document gets the error the page handles,
// at once, and the engine is not even started for it.
TEST_F(VelmoPluginHostTest, OnlyTheTopResourceDocumentGetsTheEngine) {
    inChild([](Session& session) {
        const struct {
            const char* href;
            bool topLevel;
        } refused[] = {
            {"http://127.0.0.1:8080/ad.html", true},
            {"https://ads.example.invalid/banner.xml", true},
            {"file:///tmp/page.html", true},
            {"about:blank", true},
            {"", true},
            {"data:text/html,qrc:", true},
            {"qrc:/src/index.html", false},
            {"http://127.0.0.1:8080/ad.html", false},
        };
        for (const auto& c : refused) {
            SCOPED_TRACE(std::string(c.href) + (c.topLevel ? " at the top" : " in a frame"));
            session.browser.placeDocument(c.href, c.topLevel);
            PageObject page;
            ASSERT_TRUE(session.add(page));
            NPObject* info = session.askInfo(page);
            NPObject* magnets = session.browser.newArray({"magnet:?xt=urn:tree:tiger:AAAA"});
            NPObject* handled = session.browser.newFunction();
            EXPECT_TRUE(session.call(page, "handleMagnets", {PageValue::of(magnets), PageValue::of(handled)}).boolean);
            ASSERT_TRUE(session.waitForCalls(info, 1));
            ASSERT_TRUE(session.waitForCalls(handled, 1));
            const InfoAnswer answer = infoOf(session, info);
            EXPECT_EQ(answer.keys, std::vector<std::string>{"error"});
            EXPECT_EQ(answer.error, 2.0);
            EXPECT_EQ(infoOf(session, handled).error, 2.0);
            session.browser.release(handled);
            session.browser.release(magnets);
        }
        EXPECT_EQ(threadsNamed(STARTUP_THREAD), 0u);

        session.browser.placeDocument("qrc:/src/index.html", true);
        PageObject own;
        ASSERT_TRUE(session.add(own));
        NPObject* callback = session.askInfo(own);
        ASSERT_TRUE(session.waitForCalls(callback, 1));
        expectEngineAddress(infoOf(session, callback));
    });
}

} // namespace
} // namespace plugin_test
