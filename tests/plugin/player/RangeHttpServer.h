#pragma once

// A small HTTP server on loopback (127.0.0.1, or ::1) for the media
// player's tests: serves files from memory with byte ranges ("Range:
// bytes=a-" and "a-b", answered 206 with Content-Range), one request per
// connection, and records every request's path, Host and range. An answer
// running through a byte offset of a file can be held back there (a source
// that stops delivering mid-file) until resume(); answers can be cut short
// or carry a wrong range (a server that misbehaves).
//
// Threads: one accepting thread and one thread per connection; every method
// may be called from the test's thread at any time. Everything stops and
// is joined when the server goes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class RangeHttpServer {
public:
    struct Request {
        std::string path;
        std::string host;        // the Host header's value
        int64_t rangeFirst = -1; // -1: no Range header
        int64_t rangeLast = -1;  // -1: to the end
        int64_t bodySent = 0;    // bytes of the file sent, set before the connection closes
    };

    // How an answer to a range misstates it.
    enum class RangeFault {
        none,
        shiftedContentRange, // Content-Range names the byte after the first one sent
        noContentRange,      // 206 without Content-Range
        rangeIgnored,        // 200 with the whole file
    };

    enum class Loopback { ipv4, ipv6 };

    explicit RangeHttpServer(Loopback address = Loopback::ipv4);
    ~RangeHttpServer();

    RangeHttpServer(const RangeHttpServer&) = delete;
    RangeHttpServer& operator=(const RangeHttpServer&) = delete;

    bool listening() const { return listenFd >= 0; }
    uint16_t port() const { return listenPort; }
    std::string url(const std::string& path) const;

    // Served as application/octet-stream unless a type is given (a page
    // for the browser).
    void addFile(const std::string& path, std::string content, const std::string& type = std::string());
    // Answers path with "302 Found" to location.
    void redirect(const std::string& path, const std::string& location);
    // From now on answers for path to a range that starts at from or later
    // misstate it so.
    void misanswerRanges(const std::string& path, RangeFault fault, int64_t from);
    // The next count answers for path close their connection after bytes
    // bytes of the answer (its head included: a cut inside the head is a
    // head that never ends).
    void cutAnswers(const std::string& path, size_t bytes, int count);

    std::vector<Request> requests() const;
    // Answers still being sent (their connections open), and answers the
    // player hung up on before their end.
    size_t openAnswers() const;
    size_t answersCutShort() const;

    // From now on an answer for path that starts before offset sends no
    // byte from offset on until resume() (or a later holdAt moves the hold
    // on); holding() is true once one waits there.
    void holdAt(const std::string& path, size_t offset);
    // From now on every answer for path sends at most bytesPerSecond
    // (each answer on its own, counted from its start); 0 lifts the limit.
    void throttle(const std::string& path, double bytesPerSecond);
    void resume();
    bool holding() const;

private:
    void acceptLoop();
    void serve(int fd);
    bool readHead(int fd, std::string& head);
    bool sendAll(int fd, const char* data, size_t size);
    // Waits while the bytes from at of path are held back for an answer
    // that started at first, and cuts length at the hold; false when the
    // server stops meanwhile.
    bool waitWhileHeld(const std::string& path, size_t first, size_t at, size_t& length);
    // Waits until the answer may send its next piece; false when the server
    // stops meanwhile.
    bool waitForPace(const std::string& path, std::chrono::steady_clock::time_point start, size_t sent,
                     size_t& length);

    int listenFd = -1;
    int wakeFds[2] = {-1, -1};
    uint16_t listenPort = 0;
    const Loopback family;
    std::thread acceptor;

    mutable std::mutex mutex;
    std::condition_variable released;
    bool stopping = false;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> types;
    std::map<std::string, std::string> redirects;
    struct Misanswer {
        RangeFault fault = RangeFault::none;
        int64_t from = 0;
    };
    std::map<std::string, Misanswer> misanswers;
    struct Cut {
        size_t bytes = 0;
        int count = 0;
    };
    std::map<std::string, Cut> cuts;
    std::vector<Request> log;
    std::vector<std::thread> connections;
    std::vector<int> openFds;
    std::string heldPath;
    size_t heldOffset = 0;
    bool held = false;
    size_t waitingAtHold = 0;
    size_t cutShort = 0;
    std::string pacedPath;
    double pace = 0;
};
