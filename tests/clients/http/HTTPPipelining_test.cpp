// A client on 127.0.0.1 that writes requests without reading the answers:
// the engine must stop reading it after a few unsent answers instead of
// queueing every request, and answer all of them in order once the client
// reads again. The load is bounded in bytes; the bound checked is what the
// connection holds (answers, buffered input and output) and the growth of
// the process's resident memory, both after the load.

#include <fcntl.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "clients/http/HTTPConnection.h"
#include "clients/http/HTTPPlayTestSupport.h"

namespace {

const size_t MIB = 1024 * 1024;
// The most the client writes; far beyond what the kernel's socket buffers
// take, so that an engine that kept reading would hold most of it.
const size_t LOAD_LIMIT = 256 * MIB;
// How long the client's writes may stay blocked before the engine counts as
// no longer reading.
const int BLOCKED_MSEC = 2000;
const size_t RSS_GROWTH_BOUND = 64 * MIB;
// AddressSanitizer keeps freed memory in quarantine (256 MiB by default),
// so resident memory then says nothing about what the engine holds; the
// connection's own counts are checked either way.
#if defined(__SANITIZE_ADDRESS__)
const bool RSS_MEANINGFUL = false;
#else
const bool RSS_MEANINGFUL = true;
#endif

// Resident set size of this process in bytes, from /proc.
size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            size_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// A connection whose unread answers soon hold back the engine's writes,
// with non-blocking writes.
class SlowReader {
public:
    explicit SlowReader(uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Small buffers both ways keep the load that the kernel holds, and
        // so the answers owed once the client reads, to a few thousand.
        int small = 4096;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        sockaddr_in addr = engine_test::loopback(port);
        connected = fd.get() >= 0 &&
                    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                    ::fcntl(fd.get(), F_SETFL, O_NONBLOCK) == 0;
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        if (connected && ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0)
            localPort = ntohs(local.sin_port);
    }

    // Writes `request` over and over, never reading, until the load limit
    // or until writing has been blocked for BLOCKED_MSEC. Returns the bytes
    // written; a request may be written in part.
    size_t writeUnread(const std::string& request) {
        size_t written = 0;
        while (written < LOAD_LIMIT) {
            const size_t offset = written % request.size();
            const ssize_t n = ::send(fd.get(), request.data() + offset, request.size() - offset,
                                     MSG_NOSIGNAL);
            if (n > 0) {
                written += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            pollfd pfd{fd.get(), POLLOUT, 0};
            if (::poll(&pfd, 1, BLOCKED_MSEC) != 1)
                break;
        }
        return written;
    }

    // Finishes a request written in part and reads until `answers` status
    // lines `status` have arrived; the received text.
    std::string finishAndRead(const std::string& request, size_t written, size_t answers,
                              const std::string& status) {
        std::string rest = request.substr(written % request.size());
        if (rest.size() == request.size())
            rest.clear();
        std::string received;
        while (occurrences(received, status) < answers) {
            pollfd pfd{fd.get(), static_cast<short>(POLLIN | (rest.empty() ? 0 : POLLOUT)), 0};
            if (::poll(&pfd, 1, static_cast<int>(engine_test::WAIT_LIMIT.count())) != 1)
                break;
            if (pfd.revents & POLLOUT) {
                const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n > 0)
                    rest.erase(0, static_cast<size_t>(n));
            }
            if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[65536];
                const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
                received.append(buffer, static_cast<size_t>(n));
            }
        }
        return received;
    }

    engine_test::Fd fd;
    bool connected = false;
    uint16_t localPort = 0;
};

class HTTPPipeliningTest : public http_play_test::HTTPPlayTest {
protected:
    // The engine's side of the client's connection; loop thread only.
    HTTPConnection* engineSide(uint16_t clientPort) {
        for (int fd = 0; fd < 65536; ++fd) {
            auto* connection = dynamic_cast<HTTPConnection*>(http->GetClient(fd));
            if (connection && connection->remoteAddr().Port() == clientPort)
                return connection;
        }
        return nullptr;
    }

    // What the engine holds for one connection after the load.
    struct Held {
        bool found = false;
        size_t answers = 0;
        size_t input = 0;
        size_t output = 0;
    };

    Held heldFor(uint16_t clientPort) {
        Held held;
        runner.call([&] {
            if (HTTPConnection* connection = engineSide(clientPort)) {
                held.found = true;
                held.answers = connection->unansweredCount();
                held.input = connection->inBufferLength();
                held.output = connection->sendBufferSize();
            }
        });
        return held;
    }

    void loadAndRecover(const std::string& request, const std::string& status) {
        SlowReader client(httpPort);
        ASSERT_TRUE(client.connected);
        const size_t rssBefore = residentBytes();
        const size_t written = client.writeUnread(request);
        const size_t rssAfter = residentBytes();
        ASSERT_LT(written, LOAD_LIMIT) << "the engine read the whole load";

        const Held held = heldFor(client.localPort);
        ASSERT_TRUE(held.found);
        EXPECT_LE(held.answers, HTTPConnection::MAX_UNANSWERED);
        EXPECT_LE(held.input, TCPBufferedSocket::DEFAULT_MAX_INPUT);
        EXPECT_LE(held.output, 64 * 1024u);
        if (RSS_MEANINGFUL) {
            EXPECT_LT(rssAfter, rssBefore + RSS_GROWTH_BOUND)
                << rssBefore << " bytes resident before the load, " << rssAfter << " after";
        }

        // Once the client reads, every request is answered, in order.
        const size_t requests = (written + request.size() - 1) / request.size();
        const std::string received = client.finishAndRead(request, written, requests, status);
        EXPECT_EQ(requests, occurrences(received, status));
        EXPECT_EQ(requests, occurrences(received, "HTTP/1.1 "));
        EXPECT_TRUE(heldFor(client.localPort).found) << "the connection stays open";
    }
};

TEST_F(HTTPPipeliningTest, UnreadAnswersStopReadingAndAllAreAnsweredLater) {
    // Connections without the token are otherwise closed a few seconds
    // after their accept, before the client reads its answers.
    http->setRequestTimeout(60 * 1000);
    struct Load {
        const char* name;
        std::string request;
        std::string status;
    };
    const Load loads[] = {
        {"short requests without token", "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n"},
        {"long paths without token",
         "GET /" + std::string(8000, 'p') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n"},
        {"answers with a body",
         request("/version?auth_token=" + http->AuthToken() + "&pad=" + std::string(1000, 'q')),
         "HTTP/1.1 200 OK\r\n"},
    };
    for (const Load& load : loads) {
        SCOPED_TRACE(load.name);
        loadAndRecover(load.request, load.status);
    }
}

} // namespace
