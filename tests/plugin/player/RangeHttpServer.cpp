/*
 * Serves in-memory files over HTTP/1.1 on a loopback port, with byte ranges, and per path can
 * redirect, misanswer ranges, cut answers short, throttle or hold at an offset. The constructor
 * binds a free port and starts an acceptor thread, which gives each connection its own thread
 * running serve. Each serve reads the head, logs the request, copies the path's settings under the
 * mutex, then sends the head and the body in chunks, pausing in waitWhileHeld and waitForPace. One
 * mutex guards all shared state, and the condition variable released wakes waiting answers when
 * the hold, the pace or stopping changes.
 */
#include "RangeHttpServer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// readHead gives up once more than MAX_HEAD bytes arrive without the blank line. CHUNK is the
// largest body piece per loop turn, so the hold and the pace are rechecked between pieces.
const size_t MAX_HEAD = 16 * 1024;
const size_t CHUNK = 16 * 1024;
// A throttled answer's pieces: small, so that its bytes arrive evenly.
const size_t PACED_PIECE = 2 * 1024;
// Slices of the waits on a socket, so that a stopping server is noticed.
const int POLL_SLICE_MS = 100;

// The cast to unsigned char keeps tolower defined for bytes above 127. Names are searched in this
// copy and values read from the original at the same offsets, which works because lowercasing
// keeps the length.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "bytes=a-" or "bytes=a-b" from the head; false when there is no such
// header (a suffix range "-n" is not used by the players tested).
bool parseRange(const std::string& head, int64_t& first, int64_t& last) {
    // Searching with the leading CRLF keeps the request line from matching. For example,
    // "bytes=100-" gives first 100 and last -1 (open end), and "bytes=100-199" gives last 199. No
    // number, or no dash right after it, gives false.
    const std::string lower = lowerCase(head);
    const size_t at = lower.find("\r\nrange:");
    if (at == std::string::npos)
        return false;
    const size_t bytes = lower.find("bytes=", at);
    if (bytes == std::string::npos)
        return false;
    // Skips the six characters of "bytes=".
    const char* text = head.c_str() + bytes + 6;
    char* end = nullptr;
    first = std::strtoll(text, &end, 10);
    if (end == text || *end != '-')
        return false;
    text = end + 1;
    last = std::isdigit(static_cast<unsigned char>(*text)) ? std::strtoll(text, &end, 10) : -1;
    return true;
}

// The value of the head's Host header, empty when there is none.
std::string hostHeader(const std::string& head) {
    // Adding 7 skips "\r\nhost:". Leading spaces are dropped, and the value runs to the next CRLF.
    const size_t at = lowerCase(head).find("\r\nhost:");
    if (at == std::string::npos)
        return std::string();
    size_t start = at + 7;
    while (start < head.size() && head[start] == ' ')
        ++start;
    return head.substr(start, head.find("\r\n", start) - start);
}

// The head of an answer that sends the file (of size) from first to last:
// 206 with Content-Range for a range, unless the fault says otherwise.
std::string fileAnswerHead(const std::string& type, bool ranged, RangeHttpServer::RangeFault fault,
                           int64_t size, int64_t& first, int64_t& last) {
    using Fault = RangeHttpServer::RangeFault;
    // rangeIgnored answers a range with 200 and the whole file, resetting first and last.
    // Content-Length always counts first..last, so bytes 100-199 give 100.
    const bool partial = ranged && fault != Fault::rangeIgnored;
    if (!partial) {
        first = 0;
        last = size - 1;
    }
    std::string head = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    head += "Content-Type: " + type + "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n";
    head += "Content-Length: " + std::to_string(last - first + 1) + "\r\n";
    if (partial && fault != Fault::noContentRange) {
        // shiftedContentRange names a start one past the first byte sent. For example, sending
        // from 100 states "bytes 101-199/size".
        const int64_t named = fault == Fault::shiftedContentRange ? first + 1 : first;
        head += "Content-Range: bytes " + std::to_string(named) + "-" + std::to_string(last) + "/" +
                std::to_string(size) + "\r\n";
    }
    return head + "\r\n";
}

} // namespace

RangeHttpServer::RangeHttpServer(Loopback address) : family(address) {
    // If the wake pipe can't be made, no socket is opened and no acceptor starts.
    if (::pipe2(wakeFds, O_CLOEXEC) != 0)
        return;
    const bool ipv6 = family == Loopback::ipv6;
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed storage leaves port 0, so bind picks a free port, which getsockname writes back
    // for listenPort.
    sockaddr_storage storage{};
    socklen_t len = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (ipv6) {
        auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
        addr->sin6_family = AF_INET6;
        addr->sin6_addr = in6addr_loopback;
    } else {
        auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
        addr->sin_family = AF_INET;
        addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    auto* addr = reinterpret_cast<sockaddr*>(&storage);
    if (fd < 0 || ::bind(fd, addr, len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, addr, &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    listenFd = fd;
    listenPort = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    // Started last, because acceptLoop reads listenFd.
    acceptor = std::thread([this] { acceptLoop(); });
}

// The order matters. Setting stopping and shutting sockets under the lock ends the serve threads'
// send and receive steps. The notify wakes answers in waitWhileHeld and waitForPace, and the pipe
// byte wakes acceptLoop's poll. The acceptor is joined before connections is taken, so no thread
// is added after the swap. Each serve closes its own socket.
RangeHttpServer::~RangeHttpServer() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        for (int fd : openFds)
            ::shutdown(fd, SHUT_RDWR);
    }
    released.notify_all();
    if (wakeFds[1] >= 0)
        (void)!::write(wakeFds[1], "x", 1);
    if (acceptor.joinable())
        acceptor.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        threads.swap(connections);
    }
    for (auto& thread : threads)
        thread.join();
    if (listenFd >= 0)
        ::close(listenFd);
    for (int fd : wakeFds)
        if (fd >= 0)
            ::close(fd);
}

std::string RangeHttpServer::url(const std::string& path) const {
    // The IPv6 literal is bracketed, as URLs require.
    const char* host = family == Loopback::ipv6 ? "[::1]" : "127.0.0.1";
    return "http://" + std::string(host) + ":" + std::to_string(listenPort) + path;
}

void RangeHttpServer::addFile(const std::string& path, std::string content, const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex);
    // Replaces earlier content. An empty type keeps any earlier type, or else serve's
    // application/octet-stream.
    files[path] = std::move(content);
    if (!type.empty())
        types[path] = type;
}

std::vector<RangeHttpServer::Request> RangeHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    // Returns a copy, so the caller can read it while serve threads append.
    return log;
}

size_t RangeHttpServer::answersCutShort() const {
    std::lock_guard<std::mutex> lock(mutex);
    // Counts answers whose send failed. Planned cuts and stops between pieces are not counted.
    return cutShort;
}

size_t RangeHttpServer::openAnswers() const {
    std::lock_guard<std::mutex> lock(mutex);
    // Connections accepted and not yet closed by serve.
    return openFds.size();
}

void RangeHttpServer::holdAt(const std::string& path, size_t offset) {
    std::lock_guard<std::mutex> lock(mutex);
    heldPath = path;
    heldOffset = offset;
    held = true;
    // Wakes waiting answers so they re-check against the new offset.
    released.notify_all();
}

void RangeHttpServer::resume() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        held = false;
    }
    released.notify_all();
}

bool RangeHttpServer::holding() const {
    std::lock_guard<std::mutex> lock(mutex);
    // True while an answer is blocked at the hold, so a test can wait until reading has reached
    // it.
    return waitingAtHold > 0;
}

void RangeHttpServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
        // The poll has no timeout, and a failed poll is retried. Any event on the pipe ends the
        // loop.
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) {
            ::close(fd);
            return;
        }
        // The fd is added under the lock before its thread starts, so the destructor's shutdown
        // reaches it.
        openFds.push_back(fd);
        connections.emplace_back([this, fd] { serve(fd); });
    }
}

void RangeHttpServer::serve(int fd) {
    std::string head;
    if (readHead(fd, head)) {
        const size_t firstSpace = head.find(' ');
        const size_t secondSpace = head.find(' ', firstSpace + 1);
        const std::string method = head.substr(0, firstSpace);
        // Splits "GET /path HTTP/1.1" at its first two spaces.
        const std::string path = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        Request request;
        request.path = path;
        request.host = hostHeader(head);
        const bool ranged = parseRange(head, request.rangeFirst, request.rangeLast);
        std::string content;
        std::string type = "application/octet-stream";
        std::string location;
        bool found;
        RangeFault fault = RangeFault::none;
        size_t cutAt = SIZE_MAX;
        size_t logIndex;
        {
            // Settings are copied under the lock, so later setter calls affect only new answers.
            // The hold and the pace are the exceptions: they are read live while sending.
            std::lock_guard<std::mutex> lock(mutex);
            logIndex = log.size();
            log.push_back(request);
            auto it = files.find(path);
            found = it != files.end();
            if (found)
                content = it->second;
            auto typed = types.find(path);
            if (typed != types.end())
                type = typed->second;
            auto redirect = redirects.find(path);
            if (redirect != redirects.end())
                location = redirect->second;
            auto misanswer = misanswers.find(path);
            // Applies only to ranged requests starting at or after the given offset.
            if (misanswer != misanswers.end() && ranged &&
                request.rangeFirst >= misanswer->second.from)
                fault = misanswer->second.fault;
            auto cut = cuts.find(path);
            // Each cut answer uses up one count. A count of 0 leaves later answers whole.
            if (cut != cuts.end() && cut->second.count > 0) {
                cutAt = cut->second.bytes;
                --cut->second.count;
            }
        }
        const int64_t size = static_cast<int64_t>(content.size());
        int64_t first = ranged ? request.rangeFirst : 0;
        // Clamps to the last byte. For example, with size 1000, "bytes=900-5000" gives last 999.
        int64_t last = ranged && request.rangeLast >= 0 ? std::min(request.rangeLast, size - 1) : size - 1;
        std::string answer;
        // A redirect takes precedence over a missing file, which takes precedence over an
        // unsatisfiable range. Each sets last = first - 1, so no body is sent.
        if (!location.empty()) {
            answer = "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            first = 0;
            last = -1;
        } else if (!found) {
            answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            first = 0;
            last = -1;
        } else if (ranged && first >= size) {
            answer = "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            first = 0;
            last = -1;
        } else {
            answer = fileAnswerHead(type, ranged, fault, size, first, last);
        }
        // A cut answer ends where its bytes run out, head or body.
        const size_t headSent = std::min(answer.size(), cutAt);
        bool open = sendAll(fd, answer.data(), headSent);
        // A HEAD request, or a head that was itself cut, sends no body. Otherwise the cut limits
        // the body to what remains after the head: with a 150-byte head and a cut at 1000, at most
        // 850 body bytes go.
        if (method == "HEAD" || headSent < answer.size())
            last = first - 1;
        else if (cutAt != SIZE_MAX)
            last = std::min<int64_t>(last, first + static_cast<int64_t>(cutAt - headSent) - 1);
        const auto answerStart = std::chrono::steady_clock::now();
        int64_t at = first;
        // waitWhileHeld and waitForPace may shrink length. Their false return, on stop, ends the
        // loop without counting the answer as cut short.
        while (open && at <= last) {
            size_t length = static_cast<size_t>(std::min<int64_t>(CHUNK, last - at + 1));
            if (!waitWhileHeld(path, static_cast<size_t>(first), static_cast<size_t>(at), length) ||
                !waitForPace(path, answerStart, static_cast<size_t>(at - first), length))
                break;
            open = sendAll(fd, content.data() + at, length);
            if (open)
                at += static_cast<int64_t>(length);
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Records the body bytes actually delivered.
        log[logIndex].bodySent = at - first;
        if (!open)
            ++cutShort;
    }
    // Runs even when no head could be read.
    std::lock_guard<std::mutex> lock(mutex);
    openFds.erase(std::remove(openFds.begin(), openFds.end(), fd), openFds.end());
    ::close(fd);
}

// Returns false on an oversize head, a stop, the peer closing or an error. Bytes past the blank
// line are kept in head unread.
bool RangeHttpServer::readHead(int fd, std::string& head) {
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > MAX_HEAD)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, POLL_SLICE_MS);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                return false;
        }
        if (ready <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return false;
        head.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// MSG_NOSIGNAL avoids SIGPIPE on a closed peer. MSG_DONTWAIT plus the sliced poll keeps each step
// short, so stopping is seen within about 100 ms.
bool RangeHttpServer::sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, POLL_SLICE_MS);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                return false;
        }
        if (ready <= 0)
            continue;
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Only answers that started before the hold are held: the player's reading
// stops there, while a request further on (probing the end) is served.
// Bytes before the hold go (length is cut there); at the hold the answer
// waits until it is released or the server stops. (A player that hangs up
// meanwhile is noticed when the answer goes on: a half-closed connection
// looks the same from here, and players half-close after their request.)
void RangeHttpServer::redirect(const std::string& path, const std::string& location) {
    std::lock_guard<std::mutex> lock(mutex);
    redirects[path] = location;
}

void RangeHttpServer::misanswerRanges(const std::string& path, RangeFault fault, int64_t from) {
    std::lock_guard<std::mutex> lock(mutex);
    // With from, ranges starting earlier are still answered correctly.
    misanswers[path] = Misanswer{fault, from};
}

void RangeHttpServer::cutAnswers(const std::string& path, size_t bytes, int count) {
    std::lock_guard<std::mutex> lock(mutex);
    // The next count answers for this path end after this many bytes in total, head included.
    cuts[path] = Cut{bytes, count};
}

void RangeHttpServer::throttle(const std::string& path, double bytesPerSecond) {
    std::lock_guard<std::mutex> lock(mutex);
    // Only one path is paced at a time; a pace of 0 or less turns pacing off. The notify makes
    // waiting answers recompute when they are due.
    pacedPath = path;
    pace = bytesPerSecond;
    released.notify_all();
}

// A throttled answer sends its bytes in small pieces, each no earlier than
// its share of the pace allows.
bool RangeHttpServer::waitForPace(const std::string& path, std::chrono::steady_clock::time_point start,
                                  size_t sent, size_t& length) {
    // Due time is start + sent / pace. For example, at 10000 B/s with 20000 bytes sent, the piece
    // waits until 2 s after the answer began. The loop re-checks after each wake, since the pace
    // may have changed or the wake may be spurious.
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (stopping)
            return false;
        if (pace <= 0 || path != pacedPath)
            return true;
        length = std::min(length, PACED_PIECE);
        const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(sent) / pace));
        if (std::chrono::steady_clock::now() >= due)
            return true;
        // Until due, or the pace changes.
        const double paceNow = pace;
        released.wait_until(lock, due, [&] { return stopping || pace != paceNow; });
    }
}

bool RangeHttpServer::waitWhileHeld(const std::string& path, size_t first, size_t at, size_t& length) {
    std::unique_lock<std::mutex> lock(mutex);
    // Only answers whose first byte lies before the hold offset are affected.
    auto affected = [&] { return held && path == heldPath && first < heldOffset; };
    for (;;) {
        if (stopping)
            return false;
        if (!affected())
            return true;
        if (at < heldOffset) {
            // For example, with a hold at 5000 and an answer at 4096 with length 16384, length
            // becomes 904, and the next call, at 5000, waits.
            length = std::min(length, heldOffset - at);
            return true;
        }
        // Until resumed, or the hold moves past this answer's position.
        ++waitingAtHold;
        released.wait(lock, [&] { return stopping || !affected() || at < heldOffset; });
        --waitingAtHold;
    }
}
