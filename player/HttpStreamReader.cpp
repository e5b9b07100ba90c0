/*
 * Streams one http URL into a sliding window of memory for a player. A reader thread (run) asks
 * for Range answers from the first byte not yet held, appends what arrives and pauses once
 * MAX_AHEAD bytes lie ahead of readPos. The player's calls run on other threads and meet it under
 * one mutex and condition variable. Each new request bumps generation, and every step of an answer
 * compares its own number with it, so data, sizes and failures of a superseded answer are dropped.
 * A self-pipe (wakeFds) pulls the reader out of poll when what it wants changes.
 */
#include "HttpStreamReader.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Arrivals older than this no longer count for the rate: long enough to
// smooth a source that sends in bursts (a throttled client's), short enough
// to follow one that slows down.
const double RATE_SECONDS = 10.0;
// A head longer than this is not an answer we can use.
const size_t MAX_HEAD = 16 * 1024;
const size_t RECEIVE_SIZE = 64 * 1024;
const int MAX_REDIRECTS = 5;
// Before asking again for an answer that ended early.
const auto RETRY_DELAY = std::chrono::milliseconds(250);

double steadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Only text is lowered, so prefix must already be lower case.
bool startsWithNoCase(const std::string& text, size_t at, const char* prefix) {
    const size_t length = std::strlen(prefix);
    if (text.size() < at + length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i])
            return false;
    return true;
}

// The value of a header line of head (name in lower case), empty when
// absent.
std::string headerValue(const std::string& head, const char* name) {
    // Searching from the first CRLF skips the status line; each header is matched just after a
    // line break. Example: name "content-range" on "\r\nContent-Range: bytes 0-9/10\r\n" gives
    // "bytes 0-9/10".
    for (size_t line = head.find("\r\n"); line != std::string::npos; line = head.find("\r\n", line + 2)) {
        const size_t start = line + 2;
        if (!startsWithNoCase(head, start, name) || head.size() <= start + std::strlen(name) ||
            head[start + std::strlen(name)] != ':')
            continue;
        size_t valueStart = start + std::strlen(name) + 1;
        const size_t end = head.find("\r\n", valueStart);
        while (valueStart < end && head[valueStart] == ' ')
            ++valueStart;
        return head.substr(valueStart, end - valueStart);
    }
    return std::string();
}

bool parseNumber(const std::string& text, int64_t& value) {
    // Digits only, so no sign or space; at most 18 digits, so strtoll cannot overflow int64.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        text.size() > 18)
        return false;
    value = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

// The Host header's value: an IPv6 address keeps its brackets.
std::string hostHeader(const std::string& host, const std::string& port) {
    // A host with a colon can only be an IPv6 address, since parseUrl stripped its brackets.
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + port;
}

} // namespace

bool HttpStreamReader::parseUrl(const std::string& url, std::string& host, std::string& port,
                                std::string& target) {
    if (!startsWithNoCase(url, 0, "http://"))
        return false;
    const size_t authorityStart = 7;
    // The authority ends at the first /, ? or #.
    size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos)
        authorityEnd = url.size();
    const std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
    if (authority.empty() || authority.find('@') != std::string::npos)
        return false;
    size_t portColon = std::string::npos;
    // Inside brackets the host may hold colons; after ']' only ":port" may follow.
    if (authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return false;
            portColon = close + 1;
        }
    } else {
        // "host:8080" gives host "host" and port "8080"; with no colon the whole authority is the
        // host and the port is 80.
        portColon = authority.find(':');
        host = authority.substr(0, portColon);
    }
    port = portColon == std::string::npos ? "80" : authority.substr(portColon + 1);
    int64_t portNumber = 0;
    // "host:" leaves an empty port, which parseNumber refuses.
    if (host.empty() || !parseNumber(port, portNumber) || portNumber < 1 || portNumber > 65535)
        return false;
    target = url.substr(authorityEnd);
    const size_t fragment = target.find('#');
    if (fragment != std::string::npos)
        target.erase(fragment);
    // "?a" becomes "/?a"; an empty target becomes "/".
    if (target.empty() || target[0] != '/')
        target.insert(0, "/");
    // CR, LF or a space would break the request line.
    return target.find_first_of("\r\n ") == std::string::npos;
}

HttpStreamReader::HttpStreamReader(std::string aUrl, ProgressHandler handler)
    : url(std::move(aUrl)), onProgress(std::move(handler)) {
    // A URL refused here leaves host empty: every answer then fails without
    // a connection, so nothing of a malformed URL reaches a request.
    if (!parseUrl(url, host, port, target))
        host.clear();
    // Non-blocking, so wake never blocks and a drain stops once the pipe is empty; without a pipe,
    // poll ignores the -1 and the loops still wake each second.
    if (pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        wakeFds[0] = wakeFds[1] = -1;
    // Started last, so run sees every member already set.
    thread = std::thread([this] { run(); });
}

HttpStreamReader::~HttpStreamReader() {
    {
        // Both flags are set so every wait, open's and read's included, returns; join then waits
        // for the answer under way to stop.
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
        interrupted = true;
    }
    changed.notify_all();
    wake();
    thread.join();
    for (int fd : wakeFds)
        if (fd >= 0)
            ::close(fd);
}

bool HttpStreamReader::open(uint64_t& fileSize) {
    std::unique_lock<std::mutex> lock(mutex);
    streaming = true;
    // Playing again from the start reuses what the window still holds.
    if (windowStart == 0 && !answerFailed && size >= 0) {
        readPos = 0;
        ++generation;
    } else {
        restart(0);
    }
    changed.notify_all();
    // Returns once an answer's head has given the size, or on failure or interrupt.
    changed.wait(lock, [&] { return interrupted || answerFailed || size >= 0; });
    if (interrupted || answerFailed)
        return false;
    fileSize = static_cast<uint64_t>(size);
    return true;
}

ssize_t HttpStreamReader::read(unsigned char* buffer, size_t length) {
    std::unique_lock<std::mutex> lock(mutex);
    auto received = [&] { return windowStart + static_cast<int64_t>(window.size()); };
    // Blocks until bytes lie past readPos, the file has ended, the answer failed or an interrupt
    // came.
    changed.wait(lock, [&] {
        return interrupted || answerFailed || received() > readPos || (size >= 0 && readPos >= size);
    });
    if (interrupted)
        return -1;
    if (received() > readPos) {
        const size_t count = std::min(length, static_cast<size_t>(received() - readPos));
        const auto from = window.begin() + (readPos - windowStart);
        std::copy(from, from + static_cast<std::ptrdiff_t>(count), buffer);
        readPos += static_cast<int64_t>(count);
        // KEEP_BEHIND bytes stay behind readPos for short backward seeks; older bytes are dropped.
        const int64_t behind = readPos - windowStart - static_cast<int64_t>(KEEP_BEHIND);
        if (behind > 0) {
            window.erase(window.begin(), window.begin() + behind);
            windowStart += behind;
        }
        changed.notify_all(); // room for the reader thread
        return static_cast<ssize_t>(count);
    }
    // At the end of the file 0; a failure with nothing held is -1.
    if (size >= 0 && readPos >= size)
        return 0;
    return -1;
}

bool HttpStreamReader::seek(uint64_t offset) {
    std::lock_guard<std::mutex> lock(mutex);
    // Seeking to exactly the size is allowed; read then returns 0.
    if (interrupted || (size >= 0 && static_cast<int64_t>(offset) > size))
        return false;
    const int64_t at = static_cast<int64_t>(offset);
    const int64_t received = windowStart + static_cast<int64_t>(window.size());
    // Reading on to a little past the received end is quicker than a new
    // answer, when the one under way brings it within about a second.
    const double now = steadySeconds();
    size_t lastSecond = 0;
    for (const auto& arrival : arrivals)
        if (arrival.first >= now - 1)
            lastSecond += arrival.second;
    // Bytes received in the last second, capped at SEEK_READ_ON, set how far past the received end
    // a seek may land without a new answer.
    const size_t readOn = std::min(SEEK_READ_ON, lastSecond);
    // A target behind the kept bytes, or beyond that reach, starts a new answer instead.
    if (!answerFailed && at >= windowStart && at <= received + static_cast<int64_t>(readOn)) {
        readPos = at;
        changed.notify_all();
        return true;
    }
    restart(at);
    return true;
}

void HttpStreamReader::close() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // run stops wanting data; the bump ends the answer under way.
        streaming = false;
        ++generation;
    }
    changed.notify_all();
    wake();
}

void HttpStreamReader::interrupt() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Makes read and open fail until allowReads; failAnswer also ignores answers while it is
        // set.
        interrupted = true;
    }
    changed.notify_all();
    wake();
}

void HttpStreamReader::allowReads() {
    std::lock_guard<std::mutex> lock(mutex);
    interrupted = false;
}

HttpStreamReader::Progress HttpStreamReader::progress() const {
    std::lock_guard<std::mutex> lock(mutex);
    Progress result;
    result.size = size;
    result.windowStart = windowStart;
    result.receivedEnd = windowStart + static_cast<int64_t>(window.size());
    result.failed = answerFailed;
    const double now = steadySeconds();
    // Time since the first request, capped at RATE_SECONDS.
    result.measuredSeconds = rateSince > 0 ? std::min(RATE_SECONDS, now - rateSince) : 0;
    result.bytesPerSecond = arrivalRate(now);
    return result;
}

// With the lock held.
double HttpStreamReader::arrivalRate(double now) const {
    size_t bytes = 0;
    for (const auto& arrival : arrivals)
        if (arrival.first >= now - RATE_SECONDS)
            bytes += arrival.second;
    const double span = rateSince > 0 ? std::min(RATE_SECONDS, now - rateSince) : 0;
    // The span is at least a quarter second, so the first arrivals do not claim a huge rate:
    // 1,000,000 bytes in the first 0.1 s count as 4,000,000 a second.
    return bytes / std::max(span, 0.25);
}

// With the lock held: a new answer from offset, nothing held.
void HttpStreamReader::restart(int64_t offset) {
    ++generation;
    window.clear();
    // Nothing is held, so the window restarts at offset, which is also where the next answer asks
    // from.
    windowStart = readPos = offset;
    answerFailed = false;
    changed.notify_all();
    wake();
}

void HttpStreamReader::wake() {
    if (wakeFds[1] >= 0) {
        const char byte = 1;
        // A full pipe drops the byte; one byte still waiting is enough, as pollers drain it.
        ssize_t ignored = ::write(wakeFds[1], &byte, 1);
        (void)ignored;
    }
}

void HttpStreamReader::run() {
    std::unique_lock<std::mutex> lock(mutex);
    auto received = [&] { return windowStart + static_cast<int64_t>(window.size()); };
    auto wanted = [&] {
        // Wanted: streaming, not interrupted or failed, the file not complete, and less than
        // MAX_AHEAD held ahead of readPos.
        return streaming && !interrupted && !answerFailed && !(size >= 0 && received() >= size) &&
               received() - readPos < static_cast<int64_t>(MAX_AHEAD);
    };
    while (!ending) {
        changed.wait(lock, [&] { return ending || wanted(); });
        if (ending)
            break;
        if (rateSince == 0)
            rateSince = steadySeconds();
        // Generation and offset are taken under the lock; the answer itself runs unlocked.
        const uint64_t answer = generation;
        const int64_t offset = received();
        lock.unlock();
        receiveAnswer(offset, answer);
        lock.lock();
        // An answer that ended before the end of the file is asked again
        // from where it stopped, after a short pause.
        if (generation == answer && wanted())
            changed.wait_for(lock, RETRY_DELAY, [&] { return ending || generation != answer; });
    }
}

// With the lock held.
bool HttpStreamReader::answerWanted(uint64_t answer) const {
    return !ending && !interrupted && streaming && generation == answer;
}

bool HttpStreamReader::stillWanted(uint64_t answer) const {
    std::lock_guard<std::mutex> lock(mutex);
    return answerWanted(answer);
}

void HttpStreamReader::receiveAnswer(int64_t offset, uint64_t answer) {
    const int socket = connectToServer(answer);
    if (socket < 0)
        return;
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader(host, port) +
        "\r\nRange: bytes=" + std::to_string(offset) +
        "-\r\nConnection: close\r\nUser-Agent: VelmoMediaPlayer/1.0\r\n\r\n";
    // MSG_NOSIGNAL avoids SIGPIPE on a closed peer; a short send counts as a failure.
    bool sent = ::send(socket, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string rest;
    // A head that did not arrive closes without failing, so run asks again; a refused head was
    // already failed in headArrived.
    if (!sent || !headArrived(socket, offset, answer, rest)) {
        ::close(socket);
        if (!sent)
            failAnswer(answer);
        return;
    }
    // Bytes read past the head are the start of the body.
    append(rest.data(), rest.size(), answer);
    char buffer[RECEIVE_SIZE];
    for (;;) {
        size_t room;
        {
            std::unique_lock<std::mutex> lock(mutex);
            auto roomLeft = [&] {
                const int64_t ahead = windowStart + static_cast<int64_t>(window.size()) - readPos;
                return static_cast<int64_t>(MAX_AHEAD) - ahead;
            };
            // Waits for room ahead of readPos, then reads at most that room or RECEIVE_SIZE.
            changed.wait(lock, [&] { return !answerWanted(answer) || roomLeft() > 0; });
            if (!answerWanted(answer))
                break;
            room = std::min<size_t>(RECEIVE_SIZE, static_cast<size_t>(roomLeft()));
        }
        if (!waitReadable(socket, answer))
            break;
        const ssize_t count = ::recv(socket, buffer, room, 0);
        if (count <= 0)
            break; // the answer ended; run asks again if the file has not
        append(buffer, static_cast<size_t>(count), answer);
    }
    ::close(socket);
}

int HttpStreamReader::connectToServer(uint64_t answer) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    // An empty host, a refused URL, fails without a lookup.
    if (host.empty() || getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses) != 0) {
        failAnswer(answer);
        return -1;
    }
    int socket = -1;
    for (addrinfo* address = addresses; address && socket < 0; address = address->ai_next) {
        socket = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          address->ai_protocol);
        if (socket < 0)
            continue;
        // Non-blocking connect: EINPROGRESS means wait until the socket turns writable.
        if (::connect(socket, address->ai_addr, address->ai_addrlen) != 0 && errno != EINPROGRESS) {
            ::close(socket);
            socket = -1;
            continue;
        }
        pollfd wait[2] = {{socket, POLLOUT, 0}, {wakeFds[0], POLLIN, 0}};
        int error = 0;
        socklen_t length = sizeof error;
        // One-second polls re-check stillWanted, so close, interrupt or a new answer abandons the
        // connect; wake bytes are drained each time.
        for (;;) {
            if (!stillWanted(answer)) {
                freeaddrinfo(addresses);
                ::close(socket);
                return -1;
            }
            if (::poll(wait, 2, 1000) > 0 && (wait[0].revents || wait[1].revents)) {
                if (wait[1].revents) {
                    char drain[64];
                    while (::read(wakeFds[0], drain, sizeof drain) > 0) {
                    }
                    wait[1].revents = 0;
                }
                if (wait[0].revents)
                    break;
            }
        }
        // Once writable, SO_ERROR gives the connect's result; on an error the next address is
        // tried.
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(socket);
            socket = -1;
        }
    }
    freeaddrinfo(addresses);
    if (socket < 0)
        failAnswer(answer);
    return socket;
}

bool HttpStreamReader::waitReadable(int socket, uint64_t answer) {
    pollfd wait[2] = {{socket, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
    for (;;) {
        if (!stillWanted(answer))
            return false;
        wait[0].revents = wait[1].revents = 0;
        // A hang-up or error also sets revents, so the caller's recv then ends the answer.
        if (::poll(wait, 2, 1000) <= 0)
            continue;
        if (wait[1].revents) {
            char drain[64];
            while (::read(wakeFds[0], drain, sizeof drain) > 0) {
            }
        }
        if (wait[0].revents)
            return true;
    }
}

// Reads the answer's head; true when it is 200 or 206 for offset, with
// the bytes after the head in rest. A refusal fails the answer; a
// connection that ends first is asked again by run.
bool HttpStreamReader::headArrived(int socket, int64_t offset, uint64_t answer, std::string& rest) {
    std::string head;
    size_t end;
    char buffer[4096];
    // Reads until the blank line; a head past MAX_HEAD fails the answer.
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        if (head.size() > MAX_HEAD) {
            failAnswer(answer);
            return false;
        }
        if (!waitReadable(socket, answer))
            return false;
        const ssize_t count = ::recv(socket, buffer, sizeof buffer, 0);
        if (count <= 0)
            return false;
        head.append(buffer, static_cast<size_t>(count));
    }
    rest = head.substr(end + 4);
    // The head keeps its final CRLF so headerValue can find the last header's end.
    head.resize(end + 2);
    const bool partial = head.compare(0, 13, "HTTP/1.1 206 ") == 0 || head.compare(0, 13, "HTTP/1.0 206 ") == 0;
    const bool whole = head.compare(0, 13, "HTTP/1.1 200 ") == 0 || head.compare(0, 13, "HTTP/1.0 200 ") == 0;
    int64_t total = -1;
    // Example: "bytes 1000-1999/50000" asked from 1000 gives a total of 50000; a first byte other
    // than offset, or an unknown total, leaves -1.
    if (partial) {
        // "bytes first-last/total"
        const std::string range = headerValue(head, "content-range");
        const size_t dash = range.find('-');
        const size_t slash = range.find('/');
        int64_t first = -1;
        if (range.compare(0, 6, "bytes ") != 0 || dash == std::string::npos || slash == std::string::npos ||
            !parseNumber(range.substr(6, dash - 6), first) || first != offset ||
            !parseNumber(range.substr(slash + 1), total))
            total = -1;
    } else if (whole && offset == 0) {
        if (!parseNumber(headerValue(head, "content-length"), total))
            total = -1;
    }
    // A redirect is not a failure: run's next answer goes to the new location.
    if (total < 0 && followRedirect(head, answer))
        return false;
    if (total < 0) {
        failAnswer(answer);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // A superseded answer's size is not kept.
    if (generation != answer)
        return false;
    size = total;
    changed.notify_all();
    return true;
}

// Reader thread: a redirect to another http URL is followed (run asks
// there next), at most MAX_REDIRECTS times for the reader's whole life.
bool HttpStreamReader::followRedirect(const std::string& head, uint64_t answer) {
    static const char* const REDIRECTS[] = {"301", "302", "303", "307", "308"};
    // The status code sits at characters 9 to 11 of the status line.
    const bool redirect = head.size() > 12 && std::any_of(std::begin(REDIRECTS), std::end(REDIRECTS), [&](const char* code) {
        return head.compare(9, 3, code) == 0;
    });
    std::string nextHost, nextPort, nextTarget;
    if (!redirect || redirects >= MAX_REDIRECTS ||
        !parseUrl(headerValue(head, "location"), nextHost, nextPort, nextTarget))
        return false;
    // Counted even when the answer is superseded.
    ++redirects;
    std::lock_guard<std::mutex> lock(mutex);
    // Superseded: the caller still stops, but the location stays as it was.
    if (generation != answer)
        return true;
    host = nextHost;
    port = nextPort;
    target = nextTarget;
    return true;
}

void HttpStreamReader::append(const char* data, size_t length, uint64_t answer) {
    if (length == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Bytes of a superseded answer are dropped.
        if (generation != answer)
            return;
        window.insert(window.end(), data, data + length);
        noteArrival(length);
    }
    changed.notify_all();
    reportProgress();
}

// With the lock held.
void HttpStreamReader::noteArrival(size_t length) {
    const double now = steadySeconds();
    arrivals.emplace_back(now, length);
    // Entries older than RATE_SECONDS are pruned at each arrival, so the list holds only what
    // arrivalRate and seek count.
    while (!arrivals.empty() && arrivals.front().first < now - RATE_SECONDS)
        arrivals.pop_front();
}

void HttpStreamReader::failAnswer(uint64_t answer) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A superseded answer, or one cut short by interrupt, leaves answerFailed unset.
        if (generation != answer || interrupted)
            return;
        answerFailed = true;
    }
    changed.notify_all();
    reportProgress();
}

void HttpStreamReader::reportProgress() {
    // Called on the reader thread, outside the lock.
    if (onProgress)
        onProgress();
}
