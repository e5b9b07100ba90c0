// The media player's stream reader on its own, without libvlc: the tests
// call open, read, seek and close as libvlc's input thread does, against
// the range server on loopback, which can redirect, misstate a range, cut
// an answer short or hold it back mid-file. Every wait is bounded: a
// watchdog interrupts the reader once a test's time is up.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "HttpStreamReader.h"
#include "PluginTestSupport.h"
#include "RangeHttpServer.h"

namespace {

using plugin_test::WAIT_LIMIT;
using Progress = HttpStreamReader::Progress;
using RangeFault = RangeHttpServer::RangeFault;

const char* const FILM_PATH = "/play/film.mkv";
const size_t KIB = 1024;
const size_t MIB = 1024 * KIB;

// Bytes without a short period, so that a byte read from a wrong offset
// shows.
std::string filmBytes(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 1;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

::testing::AssertionResult sameBytes(const std::string& read, const std::string& file,
                                     size_t offset) {
    if (offset + read.size() > file.size())
        return ::testing::AssertionFailure() << read.size() << " bytes read at " << offset
                                             << ", past the file's end at " << file.size();
    const auto differ =
        std::mismatch(read.begin(), read.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
    if (differ.first != read.end())
        return ::testing::AssertionFailure()
               << "byte " << offset + static_cast<size_t>(differ.first - read.begin())
               << " differs from the file's";
    return ::testing::AssertionSuccess();
}

// One reader, driven as libvlc's input thread drives it. Its progress
// notices (the reader thread's) wake waitForProgress; the watchdog
// interrupts the reader once the test's time is up, so that no open or read
// of a failing test waits longer.
class TimedReader {
public:
    explicit TimedReader(const std::string& url)
        : deadline(std::chrono::steady_clock::now() + WAIT_LIMIT),
          reader(url, [this] { noteProgress(); }), watchdog([this] { interruptAtDeadline(); }) {}

    ~TimedReader() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        changed.notify_all();
        watchdog.join();
    }

    HttpStreamReader* operator->() { return &reader; }

    bool open() {
        uint64_t size = 0;
        return reader.open(size);
    }

    // Until count bytes arrived, or a read returned the end or a failure;
    // in reads of varied lengths, as a demuxer asks.
    std::string read(size_t count) {
        static const size_t LENGTHS[] = {1, 4095, 64 * KIB, 100000};
        std::string bytes;
        std::vector<unsigned char> buffer(100000);
        for (size_t turn = 0; bytes.size() < count; ++turn) {
            const size_t length =
                std::min(LENGTHS[turn % std::size(LENGTHS)], count - bytes.size());
            const ssize_t got = reader.read(buffer.data(), length);
            if (got <= 0)
                break;
            bytes.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(got));
        }
        return bytes;
    }

    bool waitForProgress(const std::function<bool(const Progress&)>& condition) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_until(lock, deadline, [&] { return condition(reader.progress()); });
    }

private:
    // The reader thread, after bytes arrived or an answer failed.
    void noteProgress() {
        { std::lock_guard<std::mutex> lock(mutex); }
        changed.notify_all();
    }

    void interruptAtDeadline() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_until(lock, deadline, [this] { return done; })) {
            ADD_FAILURE() << "the test's time is up: the reader is interrupted";
            reader.interrupt();
        }
    }

    const std::chrono::steady_clock::time_point deadline;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    HttpStreamReader reader;
    std::thread watchdog;
};

// The tables' cases are named in the tests' names, and printed by name.
template <typename Case> std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

std::string pathsOf(const std::vector<RangeHttpServer::Request>& requests) {
    std::ostringstream text;
    for (const auto& request : requests)
        text << " " << request.path << "@" << request.rangeFirst;
    return text.str();
}

// A range server on loopback that serves a film at FILM_PATH, for the
// suites below, whether their cases come from a table or not.
template <typename Base> class FilmServerTest : public Base {
protected:
    void SetUp() override { ASSERT_TRUE(server.listening()); }

    // A film of that size, served at FILM_PATH from now on.
    void serveFilm(size_t size) {
        film = filmBytes(size);
        server.addFile(FILM_PATH, film);
    }

    RangeHttpServer server;
    std::string film;
};

// Until the reader thread has received the film up to end, where the
// server holds its answer.
bool receivedUpTo(TimedReader& reader, size_t end) {
    return reader.waitForProgress(
        [&](const Progress& p) { return p.receivedEnd == static_cast<int64_t>(end); });
}

// ---- URLs

struct UrlForm {
    const char* url;
    const char* host;
    const char* port;
    const char* target;
};

TEST(HttpStreamReaderUrl, TakesHostPortAndTargetFromEveryHttpForm) {
    const UrlForm forms[] = {
        {"http://127.0.0.1:8080/play/film.mkv", "127.0.0.1", "8080", "/play/film.mkv"},
        {"http://127.0.0.1/play/film.mkv", "127.0.0.1", "80", "/play/film.mkv"},
        {"http://example.invalid:1/a/b?tth=X&name=a%20b", "example.invalid", "1",
         "/a/b?tth=X&name=a%20b"},
        {"http://example.invalid:65535/a#t=10", "example.invalid", "65535", "/a"},
        {"http://example.invalid:81", "example.invalid", "81", "/"},
        {"http://example.invalid?x=1", "example.invalid", "80", "/?x=1"},
        {"HTTP://Example.invalid/a", "Example.invalid", "80", "/a"},
        {"http://[::1]:8080/a", "::1", "8080", "/a"},
        {"http://[::1]/a", "::1", "80", "/a"},
    };
    for (const UrlForm& form : forms) {
        std::string host, port, target;
        EXPECT_TRUE(HttpStreamReader::parseUrl(form.url, host, port, target)) << form.url;
        EXPECT_EQ(host, form.host) << form.url;
        EXPECT_EQ(port, form.port) << form.url;
        EXPECT_EQ(target, form.target) << form.url;
    }
}

TEST(HttpStreamReaderUrl, RefusesWhatIsNotAPlainHttpUrl) {
    const char* const refused[] = {
        "",
        "example.invalid/a",
        "https://example.invalid/a",
        "ftp://example.invalid/a",
        "http://",
        "http:///a",
        "http://user@example.invalid/a",
        "http://user:secret@example.invalid/a",
        "http://example.invalid:/a",
        "http://example.invalid:0/a",
        "http://example.invalid:65536/a",
        "http://example.invalid:8x/a",
        "http://example.invalid:80:80/a",
        "http://[::1/a",
        "http://[::1]x/a",
        "http://[]:80/a",
        "http://example.invalid/a b",
        "http://example.invalid/a\r\nX-Injected: 1",
    };
    for (const char* url : refused) {
        std::string host, port, target;
        EXPECT_FALSE(HttpStreamReader::parseUrl(url, host, port, target)) << url;
    }
}

// The request names the URL's target (its query too, not its fragment) and
// its host and port.
TEST(HttpStreamReaderUrl, AsksTheTargetAndHostOfItsUrl) {
    RangeHttpServer server;
    ASSERT_TRUE(server.listening());
    const std::string film = filmBytes(100 * KIB);
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string url;
        std::string path;
    };
    const Case cases[] = {
        {server.url(FILM_PATH), FILM_PATH},
        {server.url("/play/film.mkv?tth=ABC&name=a%20b"), "/play/film.mkv?tth=ABC&name=a%20b"},
        {server.url("/play/film.mkv#t=10"), FILM_PATH},
        {"HTTP://127.0.0.1:" + port + FILM_PATH, FILM_PATH},
        {"http://127.0.0.1:" + port + "?x=1", "/?x=1"},
        {"http://127.0.0.1:" + port, "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        server.addFile(c.path, film);
        const size_t asked = server.requests().size();
        TimedReader reader(c.url);
        ASSERT_TRUE(reader.open());
        EXPECT_TRUE(sameBytes(reader.read(film.size()), film, 0));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), asked + 1) << pathsOf(requests);
        EXPECT_EQ(requests.back().path, c.path);
        EXPECT_EQ(requests.back().host, "127.0.0.1:" + port);
        EXPECT_EQ(requests.back().rangeFirst, 0);
    }
}

TEST(HttpStreamReaderUrl, ReadsFromAnIpv6Address) {
    RangeHttpServer server(RangeHttpServer::Loopback::ipv6);
    if (!server.listening())
        GTEST_SKIP() << "no IPv6 loopback here";
    const std::string film = filmBytes(100 * KIB);
    server.addFile(FILM_PATH, film);
    TimedReader reader(server.url(FILM_PATH));
    ASSERT_TRUE(reader.open());
    EXPECT_TRUE(sameBytes(reader.read(film.size()), film, 0));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].host, "[::1]:" + std::to_string(server.port()));
}

// A URL the reader refuses is never asked, not even in part: open fails
// and the server sees no request.
TEST(HttpStreamReaderUrl, NeverAsksARefusedUrl) {
    RangeHttpServer server;
    ASSERT_TRUE(server.listening());
    server.addFile(FILM_PATH, filmBytes(100 * KIB));
    const std::string at = "127.0.0.1:" + std::to_string(server.port());
    const std::string refused[] = {
        "http://" + at + FILM_PATH + " x",  "http://" + at + FILM_PATH + "\r\nX-Injected: 1",
        "http://user@" + at + FILM_PATH,    "https://" + at + FILM_PATH,
        "http://" + at + ":80" + FILM_PATH,
    };
    for (const std::string& url : refused) {
        SCOPED_TRACE(url);
        TimedReader reader(url);
        EXPECT_FALSE(reader.open());
        EXPECT_TRUE(reader->progress().failed);
    }
    EXPECT_EQ(server.requests().size(), 0u) << pathsOf(server.requests());
}

// ---- Redirects

struct RedirectCase {
    const char* name;
    int hops;         // redirects before the film
    bool lastToHttps; // the last one leads to an https URL
    bool reachesTheFilm;
};

void PrintTo(const RedirectCase& c, std::ostream* out) {
    *out << c.name;
}

class HttpStreamReaderRedirect : public FilmServerTest<::testing::TestWithParam<RedirectCase>> {};

// A chain of redirects is followed up to the cap; a later answer of the
// film (after a seek) is asked where the redirects led, not again at the
// start.
TEST_P(HttpStreamReaderRedirect, FollowsRedirectsUpToTheCap) {
    const RedirectCase& c = GetParam();
    serveFilm(1 * MIB);
    for (int hop = 1; hop <= c.hops; ++hop) {
        const bool last = hop == c.hops;
        const std::string next =
            last ? server.url(FILM_PATH) : server.url("/hop" + std::to_string(hop + 1));
        server.redirect("/hop" + std::to_string(hop),
                        last && c.lastToHttps ? "https" + next.substr(4) : next);
    }
    const size_t held = 128 * KIB;
    server.holdAt(FILM_PATH, held);
    TimedReader reader(server.url("/hop1"));
    if (!c.reachesTheFilm) {
        EXPECT_FALSE(reader.open());
        EXPECT_TRUE(reader->progress().failed);
        EXPECT_EQ(server.requests().size(), static_cast<size_t>(c.hops))
            << pathsOf(server.requests());
        return;
    }
    ASSERT_TRUE(reader.open());
    EXPECT_TRUE(sameBytes(reader.read(64 * KIB), film, 0));
    ASSERT_TRUE(receivedUpTo(reader, held));
    const size_t seekTo = 768 * KIB;
    ASSERT_TRUE(reader->seek(seekTo));
    EXPECT_TRUE(sameBytes(reader.read(film.size() - seekTo), film, seekTo));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), static_cast<size_t>(c.hops) + 2) << pathsOf(requests);
    for (int hop = 1; hop <= c.hops; ++hop)
        EXPECT_EQ(requests[hop - 1].path, "/hop" + std::to_string(hop));
    EXPECT_EQ(requests[c.hops].path, FILM_PATH);
    EXPECT_EQ(requests[c.hops + 1].path, FILM_PATH);
    EXPECT_EQ(requests[c.hops + 1].rangeFirst, static_cast<int64_t>(seekTo));
}

const RedirectCase REDIRECT_CASES[] = {
    {"One", 1, false, true},
    {"AsManyAsAllowed", 5, false, true},
    {"OneTooMany", 6, false, false},
    {"ToHttps", 1, true, false},
};

INSTANTIATE_TEST_SUITE_P(Chains, HttpStreamReaderRedirect, ::testing::ValuesIn(REDIRECT_CASES),
                         caseName<RedirectCase>);

// ---- Answers that misstate their range

struct RangeCase {
    const char* name;
    RangeFault fault;
    size_t from; // 0: the first answer; else the answer after a seek there
    bool accepted;
};

void PrintTo(const RangeCase& c, std::ostream* out) {
    *out << c.name;
}

class HttpStreamReaderContentRange : public FilmServerTest<::testing::TestWithParam<RangeCase>> {};

// An answer whose bytes do not start where they were asked is refused,
// and none of its bytes are kept.
TEST_P(HttpStreamReaderContentRange, TakesOnlyTheBytesItAskedFor) {
    const RangeCase& c = GetParam();
    serveFilm(1 * MIB);
    server.misanswerRanges(FILM_PATH, c.fault, static_cast<int64_t>(c.from));
    const size_t held = 128 * KIB;
    server.holdAt(FILM_PATH, held);
    TimedReader reader(server.url(FILM_PATH));
    if (c.from > 0) {
        ASSERT_TRUE(reader.open());
        ASSERT_TRUE(receivedUpTo(reader, held));
        ASSERT_TRUE(reader->seek(c.from));
        server.resume();
        const std::string read = reader.read(64 * KIB);
        EXPECT_EQ(read.size(), c.accepted ? 64 * KIB : 0);
        EXPECT_TRUE(sameBytes(read, film, c.from));
    } else {
        ASSERT_EQ(reader.open(), c.accepted);
        EXPECT_TRUE(sameBytes(reader.read(c.accepted ? 64 * KIB : 0), film, 0));
    }
    const Progress progress = reader->progress();
    EXPECT_EQ(progress.failed, !c.accepted);
    if (!c.accepted) {
        EXPECT_EQ(progress.windowStart, static_cast<int64_t>(c.from));
        EXPECT_EQ(progress.receivedEnd, static_cast<int64_t>(c.from));
    }
}

const RangeCase RANGE_CASES[] = {
    {"ShiftedAtTheStart", RangeFault::shiftedContentRange, 0, false},
    {"MissingAtTheStart", RangeFault::noContentRange, 0, false},
    // "bytes=0-" answered with the whole file is the same bytes.
    {"IgnoredAtTheStart", RangeFault::rangeIgnored, 0, true},
    {"ShiftedAfterASeek", RangeFault::shiftedContentRange, 512 * KIB, false},
    {"MissingAfterASeek", RangeFault::noContentRange, 512 * KIB, false},
    {"IgnoredAfterASeek", RangeFault::rangeIgnored, 512 * KIB, false},
};

INSTANTIATE_TEST_SUITE_P(Answers, HttpStreamReaderContentRange, ::testing::ValuesIn(RANGE_CASES),
                         caseName<RangeCase>);

// ---- A server that closes early

struct CutCase {
    const char* name;
    size_t bytes; // of each cut answer, head included
    int answers;  // how many answers are cut
};

void PrintTo(const CutCase& c, std::ostream* out) {
    *out << c.name;
}

class HttpStreamReaderCut : public FilmServerTest<::testing::TestWithParam<CutCase>> {};

// An answer that ends early is asked again from the first byte missing
// (not from where libvlc reads: nothing is read until the whole file has
// arrived), until the whole file has arrived.
TEST_P(HttpStreamReaderCut, AsksAgainWhereAnAnswerStopped) {
    const CutCase& c = GetParam();
    serveFilm(600 * KIB);
    server.cutAnswers(FILM_PATH, c.bytes, c.answers);
    TimedReader reader(server.url(FILM_PATH));
    ASSERT_TRUE(reader.open());
    ASSERT_TRUE(reader.waitForProgress(
        [](const Progress& p) { return p.size >= 0 && p.receivedEnd >= p.size; }));
    EXPECT_TRUE(sameBytes(reader.read(film.size()), film, 0));
    unsigned char byte = 0;
    EXPECT_EQ(reader->read(&byte, 1), 0); // the end
    // Each answer (but the last, which may still be closing) is done
    // before the next is asked: the next starts where it stopped.
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u) << pathsOf(requests);
    ASSERT_LE(requests.size(), static_cast<size_t>(c.answers) + 1) << pathsOf(requests);
    EXPECT_EQ(requests[0].rangeFirst, 0);
    for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].rangeFirst, requests[i - 1].rangeFirst + requests[i - 1].bodySent)
            << pathsOf(requests);
}

const CutCase CUT_CASES[] = {
    {"InsideTheHeadTwice", 20, 2},
    {"MidBodyOnce", 300001, 1},
    {"MidBodyEveryTime", 100003, 1000},
};

INSTANTIATE_TEST_SUITE_P(Answers, HttpStreamReaderCut, ::testing::ValuesIn(CUT_CASES),
                         caseName<CutCase>);

// ---- Seeks while an answer is under way

struct SeekCase {
    const char* name;
    size_t readFirst; // bytes read before the seek
    size_t held;      // the first answer stops there until the seek
    size_t seekTo;
    bool newAnswer; // the seek asks a new answer there
};

void PrintTo(const SeekCase& c, std::ostream* out) {
    *out << c.name;
}

class HttpStreamReaderSeek : public FilmServerTest<::testing::TestWithParam<SeekCase>> {};

// While an answer is under way (held mid-file), a seek inside what the
// window holds reads on from there; one outside it asks a new answer at
// the offset. Either way the bytes read after it are the file's from there,
// also once the old answer goes on.
TEST_P(HttpStreamReaderSeek, ReadsTheFileFromTheNewOffset) {
    const SeekCase& c = GetParam();
    serveFilm(6 * MIB);
    server.holdAt(FILM_PATH, c.held);
    TimedReader reader(server.url(FILM_PATH));
    ASSERT_TRUE(reader.open());
    EXPECT_TRUE(sameBytes(reader.read(c.readFirst), film, 0));
    ASSERT_TRUE(receivedUpTo(reader, c.held));
    const size_t asked = server.requests().size();
    ASSERT_TRUE(reader->seek(c.seekTo));
    server.resume();
    EXPECT_TRUE(sameBytes(reader.read(512 * KIB), film, c.seekTo));
    const auto requests = server.requests();
    if (c.newAnswer) {
        ASSERT_EQ(requests.size(), asked + 1) << pathsOf(requests);
        EXPECT_EQ(requests.back().rangeFirst, static_cast<int64_t>(c.seekTo));
    } else {
        EXPECT_EQ(requests.size(), asked) << pathsOf(requests);
    }
}

const SeekCase SEEK_CASES[] = {
    {"BackInsideTheWindow", 200 * KIB, 512 * KIB, 10 * KIB, false},
    {"ForwardInsideTheWindow", 64 * KIB, 512 * KIB, 400 * KIB, false},
    {"ForwardPastTheWindow", 64 * KIB, 512 * KIB, 3 * MIB, true},
    // More than KEEP_BEHIND read: the start has left the window.
    {"BackBeforeTheWindow", 5 * MIB, 5 * MIB + 512 * KIB, 100 * KIB, true},
};

INSTANTIATE_TEST_SUITE_P(Seeks, HttpStreamReaderSeek, ::testing::ValuesIn(SEEK_CASES),
                         caseName<SeekCase>);

class HttpStreamReaderSeekEnd : public FilmServerTest<::testing::Test> {};

TEST_F(HttpStreamReaderSeekEnd, ReadsNothingAtTheEndAndRefusesToSeekPastIt) {
    serveFilm(1 * MIB);
    server.holdAt(FILM_PATH, 128 * KIB);
    TimedReader reader(server.url(FILM_PATH));
    ASSERT_TRUE(reader.open());
    EXPECT_FALSE(reader->seek(film.size() + 1));
    ASSERT_TRUE(reader->seek(film.size()));
    unsigned char byte = 0;
    EXPECT_EQ(reader->read(&byte, 1), 0);
    ASSERT_TRUE(reader->seek(film.size() - 10));
    EXPECT_EQ(reader.read(100), film.substr(film.size() - 10));
}

// ---- A server that takes no connection

// A loopback listener whose queue of connections is full: the kernel drops
// every further handshake, so a connect to it stays in progress (the client
// retries its SYN for a minute or more), neither failing nor completing.
class UnansweredListener {
public:
    UnansweredListener() {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (listenFd < 0 ||
            ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listenFd, 0) != 0 ||
            ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            return;
        // A backlog of 0 queues one connection, never accepted.
        fillerFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fillerFd >= 0 &&
            ::connect(fillerFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            listenPort = ntohs(addr.sin_port);
    }
    ~UnansweredListener() {
        for (int fd : {fillerFd, listenFd})
            if (fd >= 0)
                ::close(fd);
    }
    UnansweredListener(const UnansweredListener&) = delete;
    UnansweredListener& operator=(const UnansweredListener&) = delete;

    uint16_t port() const { return listenPort; }

    // A connect to it is in progress (SYN_SENT in /proc/net/tcp).
    bool connecting() const {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line); // the column names
        while (std::getline(table, line)) {
            char remote[64] = {};
            unsigned state = 0;
            if (std::sscanf(line.c_str(), "%*s %*s %63s %x", remote, &state) != 2)
                continue;
            const char* colon = std::strchr(remote, ':');
            if (state == 0x02 && colon && std::strtoul(colon + 1, nullptr, 16) == listenPort)
                return true;
        }
        return false;
    }

private:
    int listenFd = -1;
    int fillerFd = -1;
    uint16_t listenPort = 0;
};

// libvlc's stop interrupts the reader and then waits for its input
// thread, which may be in open while the reader thread still connects: open
// returns at once, and the reader thread leaves the connect, so the reader
// goes at once too.
TEST(HttpStreamReaderStall, AnOpenStillConnectingReturnsOnceInterrupted) {
    UnansweredListener listener;
    ASSERT_NE(listener.port(), 0);
    auto reader = std::make_unique<TimedReader>(
        "http://127.0.0.1:" + std::to_string(listener.port()) + FILM_PATH);
    auto opened = std::async(std::launch::async, [&] { return reader->open(); });
    ASSERT_TRUE(plugin_test::waitUntil([&] { return listener.connecting(); }))
        << "no connect under way";
    (*reader)->interrupt();
    ASSERT_EQ(opened.wait_for(WAIT_LIMIT), std::future_status::ready);
    EXPECT_FALSE(opened.get());
    auto gone = std::async(std::launch::async, [&] { reader.reset(); });
    EXPECT_EQ(gone.wait_for(WAIT_LIMIT), std::future_status::ready);
}

} // namespace
