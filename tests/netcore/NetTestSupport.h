#pragma once

// Connections, a line parser and blocking loopback peers shared by the
// netcore tests. Everything listens and connects on 127.0.0.1 only.

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "IParser.h"
#include "netcore/ClientBase.h"
#include "netcore/Poller.h"
#include "netcore/TCPBufferedSocket.h"
#include "netcore/UDPBufferedSocket.h"

namespace nettest {

const uint32_t LOOPBACK = 0x7f000001;

// Commands are lines ending in "\n"; a record is named after the line's first
// word. Counts its calls and the bytes its pre-check looked at, so tests can
// tell whether buffered input is scanned again.
class LineParser : public IParser {
public:
    class Line : public ParsedCommandBase {
    public:
        Line(const std::string& aName, std::string aText) : ParsedCommandBase(aName), text(std::move(aText)) {}
        std::string text; // without the "\n"
    };

    LineParser() : IParser("LineParser") {}

    ParsedCommandBase* ParseNext(const char* data, size_t length) override {
        ++parseCalls;
        const void* end = std::memchr(data, '\n', length);
        if (!end)
            throw IParser::Exception();
        size_t lineLength = static_cast<const char*>(end) - data;
        std::string text(data, lineLength);
        std::string name = text.substr(0, text.find(' '));
        auto* line = new Line(name.empty() ? "CommandBase" : name, text);
        line->data = data;
        line->length = lineLength + 1;
        return line;
    }

    bool MayHoldWholeCommand(const char* data, size_t length, size_t knownIncomplete) const override {
        scanned += length - knownIncomplete;
        return std::memchr(data + knownIncomplete, '\n', length - knownIncomplete) != nullptr;
    }

    int parseCalls = 0;
    mutable size_t scanned = 0;
};

// Records every command it receives. Handlers: "close" marks the connection
// for deletion (reason "asked"); "send N" queues N bytes and then closes;
// "echo ..." writes the line back; "boom" throws.
class RecordingConnection : public TCPBufferedSocket {
public:
    explicit RecordingConnection(bufferevent* bev) : TCPBufferedSocket(bev) {
        setParser(&lines);
        AddHandler("close", static_cast<ProtoFunction>(&RecordingConnection::close));
        AddHandler("send", static_cast<ProtoFunction>(&RecordingConnection::send));
        AddHandler("echo", static_cast<ProtoFunction>(&RecordingConnection::echo));
        AddHandler("boom", static_cast<ProtoFunction>(&RecordingConnection::boom));
    }

    void timeoutOccurred() override { ++timeouts; }
    void Initialized() override { ++initialized; }
    long ReadyToWrite() override {
        ++readyToWrite;
        return 0;
    }

    void ProtoFunctionBase(IParser::ParsedCommandBase* command) override { record(command); }

    void close(IParser::ParsedCommandBase* command) {
        record(command);
        PrepareToDel("asked");
    }
    void send(IParser::ParsedCommandBase* command) {
        record(command);
        std::string text = static_cast<LineParser::Line*>(command)->text;
        size_t count = std::stoul(text.substr(5));
        std::string block(64 * 1024, 'x');
        for (size_t sent = 0; sent < count; sent += block.size()) {
            size_t part = std::min(block.size(), count - sent);
            for (size_t i = 0; i < part; ++i)
                block[i] = static_cast<char>('a' + (sent + i) % 26);
            Write(block.data(), part);
        }
        PrepareToDel("sent");
    }
    void echo(IParser::ParsedCommandBase* command) {
        record(command);
        Write(static_cast<LineParser::Line*>(command)->text + "\n");
    }
    void boom(IParser::ParsedCommandBase*) { throw std::runtime_error("boom"); }

    LineParser lines;
    std::vector<std::string> commands;
    int timeouts = 0;
    int initialized = 0;
    int readyToWrite = 0;

private:
    void record(IParser::ParsedCommandBase* command) {
        commands.push_back(static_cast<LineParser::Line*>(command)->text);
    }
};

// What a deleted connection left behind.
// A UDP client whose one socket is the test's own kind S (a
// UDPBufferedSocket made from the loop's read event).
template <class S>
class UDPClientStub : public ClientBase {
public:
    explicit UDPClientStub(Poller* poller) : ClientBase("UDPClient") { setPoller(poller); }
    void Start() override {}
    void Stop() override {}
    Socket* InitConnection(event* ev) override { return socket = new S(ev); }
    S* socket = nullptr;
};

struct Deleted {
    std::string reason;
    std::vector<std::string> commands;
};

class RecordingClient : public ClientBase {
public:
    explicit RecordingClient(Poller* poller, const std::string& name = "RecordingClient") : ClientBase(name) {
        setPoller(poller);
    }
    ~RecordingClient() override { Stop(); }

    void Start() override { ++starts; }
    void Stop() override {
        ++stops;
        if (listener)
            _poller->CloseTCPListener(listener);
        listener = nullptr;
    }

    // Listens on 127.0.0.1, any free port; returns the port.
    uint16_t listen() {
        listener = _poller->AddTCPListener(LOOPBACK, 0, this);
        if (!listener)
            return 0;
        NetworkAddr local;
        Socket::GetLocalAddr(Poller::GetTCPListenerFd(listener), &local);
        return local.Port();
    }

    Socket* InitConnection(bufferevent* bev) override {
        if (decline)
            return nullptr;
        auto* connection = new RecordingConnection(bev);
        if (maxInput)
            connection->setMaxInputBuffer(maxInput);
        if (readChunk)
            connection->setReadChunk(readChunk);
        last = connection;
        ++accepted;
        return connection;
    }

    void ConnectFail(bufferevent*) override { ++connectFails; }
    void ConnectionTimeout(bufferevent*) override { ++connectTimeouts; }

    using ClientBase::DeleteConnection;
    void DeleteConnection(TCPBufferedSocket* sock) override {
        auto* connection = static_cast<RecordingConnection*>(sock);
        deleted.push_back({connection->getDeleteReason(), connection->commands});
        if (connection == last)
            last = nullptr;
        ClientBase::DeleteConnection(sock);
    }

    evconnlistener* listener = nullptr;
    RecordingConnection* last = nullptr;
    std::vector<Deleted> deleted;
    bool decline = false;
    size_t maxInput = 0;
    size_t readChunk = 0;
    int accepted = 0;
    int connectFails = 0;
    int connectTimeouts = 0;
    int starts = 0;
    int stops = 0;
};

// A blocking TCP peer on the test's thread, with a receive time-out so a
// missing answer fails the test instead of hanging it.
class BlockingPeer {
public:
    explicit BlockingPeer(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(LOOPBACK);
        sin.sin_port = htons(port);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0;
    }
    ~BlockingPeer() { close(); }

    void close() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    bool send(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t sent = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            done += static_cast<size_t>(sent);
        }
        return true;
    }

    // Reads until end of file (true) or an error/time-out (false).
    bool readToEnd(std::string& out) {
        char buffer[65536];
        while (true) {
            ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
            if (got == 0)
                return true;
            if (got < 0)
                return false;
            out.append(buffer, static_cast<size_t>(got));
        }
    }

    std::string readLine() {
        std::string line;
        char c;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
            line += c;
        return line;
    }

    int fd = -1;
    bool connected = false;
};

// Non-blocking: true once the peer has closed and nothing is left to read.
inline bool peerSeesEof(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

inline std::string patternBytes(size_t count) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

// A loopback port with nothing listening on it: bound, never listened on,
// and kept bound so that nobody else takes it meanwhile.
class ClosedPort {
public:
    ClosedPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        socklen_t len = sizeof(sin);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
        port = ntohs(sin.sin_port);
    }
    ~ClosedPort() { ::close(fd); }

    int fd;
    uint16_t port = 0;
};

} // namespace nettest
