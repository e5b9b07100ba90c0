#pragma once

// An upload connection over one end of a socket pair, driven by hand on a
// Poller of the test's own, and a sparse file with pattern bytes in some
// places (zeros elsewhere), for the tests of the upload send path.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <event2/bufferevent.h>

#include "clients/upload/UploadConnection.h"
#include "netcore/Poller.h"
#include "support/ChunkTestSupport.h"

namespace upload_test {

// Not owned by a client: the test deletes it.
class PairConnection : public UploadConnection {
public:
    PairConnection(Poller& poller, int fd)
        : UploadConnection(bufferevent_socket_new(poller.getBase(), fd, BEV_OPT_CLOSE_ON_FREE)) {}
    void timeoutOccurred() override {}
};

struct Pair {
    std::unique_ptr<PairConnection> connection;
    int peer = -1;
    ~Pair() {
        connection.reset();
        if (peer >= 0)
            ::close(peer);
    }
};

inline std::unique_ptr<Pair> makePair(Poller& poller) {
    auto pair = std::make_unique<Pair>();
    int fds[2];
    // Non-blocking, as every engine socket: a full socket must not stall
    // the loop that the test runs.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        return pair;
    pair->connection = std::make_unique<PairConnection>(poller, fds[0]);
    pair->peer = fds[1];
    return pair;
}

// Runs the loop (which hands the output to the socket) and reads the other
// end until n bytes came, the peer closed or 10 s went by; `more` runs
// between reads, for a sender that must be asked again.
template <typename More>
std::string readPeer(Poller& poller, int peer, size_t n, More more) {
    std::string out;
    std::vector<char> buffer(1024 * 1024);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        more();
        event_base_loop(poller.getBase(), EVLOOP_NONBLOCK);
        pollfd pfd{peer, POLLIN, 0};
        if (::poll(&pfd, 1, 10) != 1)
            continue;
        const ssize_t got = ::recv(peer, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0)
            out.append(buffer.data(), static_cast<size_t>(got));
        else if (got == 0)
            break;
    }
    return out;
}

inline std::string readPeer(Poller& poller, int peer, size_t n) {
    return readPeer(poller, peer, n, [] {});
}

// A file of `size` bytes, holes except for pattern bytes in `written`
// (offset, length); false when it cannot be made.
inline bool writeSparse(const std::string& path, uint64_t size, const chunk_test::Ranges& written) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (const auto& range : written) {
        const std::vector<uint8_t> bytes = chunk_test::pattern(range.first, range.second);
        ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(range.first)) ==
                       static_cast<ssize_t>(bytes.size());
    }
    return ::close(fd) == 0 && ok;
}

// What such a file holds in [offset, offset + length).
inline std::string sparseBytes(uint64_t offset, uint64_t length, const chunk_test::Ranges& written) {
    std::string bytes(length, '\0');
    for (const auto& range : written) {
        const uint64_t from = std::max(offset, range.first);
        const uint64_t to = std::min(offset + length, range.first + range.second);
        for (uint64_t at = from; at < to; ++at)
            bytes[at - offset] = static_cast<char>(chunk_test::patternByte(at));
    }
    return bytes;
}

} // namespace upload_test
