#pragma once

// A raw HTTP client for tests of the local API (127.0.0.1 only) and a
// fixture that runs a whole engine with its API on a port the system chose.

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "clients/http/HTTPClient.h"
#include "engine/EngineTestSupport.h"
#include "netcore/ClientManager.h"

namespace http_test {

using engine_test::Fd;
using engine_test::WAIT_LIMIT;

// One answer as it came off the wire.
struct Answer {
    std::string raw;                      // header block and body
    std::string statusLine;               // without CR LF
    std::vector<std::string> headerLines; // in order, without CR LF
    std::string body;

    // The value of the first header line of that name, "" when absent.
    std::string header(const std::string& name) const {
        const std::string prefix = name + ": ";
        for (const std::string& line : headerLines)
            if (line.compare(0, prefix.size(), prefix) == 0)
                return line.substr(prefix.size());
        return std::string();
    }
};

class RawClient {
public:
    // A receiveBuffer above 0 bounds the socket's receive buffer (set before
    // the connect, so that the window follows it): the engine then meets a
    // full socket at once.
    explicit RawClient(uint16_t port, int receiveBuffer = 0) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (receiveBuffer > 0)
            ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in addr = engine_test::loopback(port);
        connected = fd.get() >= 0 &&
                    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        int one = 1;
        if (connected)
            ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }

    bool isConnected() const { return connected; }

    bool send(const std::string& text) {
        size_t sent = 0;
        while (sent < text.size()) {
            ssize_t n = ::send(fd.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads one answer: its header block, then Content-Length bytes of body.
    bool readAnswer(Answer& answer) {
        answer = Answer();
        size_t headerEnd;
        while ((headerEnd = pending.find("\r\n\r\n")) == std::string::npos)
            if (!receiveMore())
                return false;
        const std::string head = pending.substr(0, headerEnd);
        size_t lineStart = 0;
        for (bool first = true; lineStart <= head.size(); first = false) {
            size_t lineEnd = head.find("\r\n", lineStart);
            if (lineEnd == std::string::npos)
                lineEnd = head.size();
            std::string line = head.substr(lineStart, lineEnd - lineStart);
            if (first)
                answer.statusLine = line;
            else
                answer.headerLines.push_back(line);
            lineStart = lineEnd + 2;
        }
        const size_t bodyLength = std::stoul("0" + answer.header("Content-Length"));
        const size_t total = headerEnd + 4 + bodyLength;
        while (pending.size() < total)
            if (!receiveMore())
                return false;
        answer.raw = pending.substr(0, total);
        answer.body = answer.raw.substr(headerEnd + 4);
        pending.erase(0, total);
        return true;
    }

    // True when the peer closes the connection (after any bytes still
    // unread, which are kept) within the limit.
    bool closedByPeer() {
        while (receiveMore()) {
        }
        return peerClosed;
    }

    // Everything received and not yet taken by readAnswer.
    const std::string& unread() const { return pending; }

    // Whether no byte has come from the engine yet, looked at without
    // waiting: for an answer that must not have been sent at this point.
    bool nothingReceived() {
        char byte;
        const ssize_t n = ::recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return pending.empty() && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    bool receiveMore() {
        if (peerClosed)
            return false;
        pollfd pfd{fd.get(), POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(WAIT_LIMIT.count())) != 1)
            return false;
        char buffer[65536];
        ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
        if (n <= 0) {
            peerClosed = true;
            return false;
        }
        pending.append(buffer, static_cast<size_t>(n));
        return true;
    }

    Fd fd;
    bool connected = false;
    bool peerClosed = false;
    std::string pending;
};

inline std::string getRequest(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// A running engine whose API listens on a port the system chose.
class HTTPEngineTest : public engine_test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        engine_test::writeSettingsFile(file("conf.xml"), settings());
        runner = std::make_unique<engine_test::EngineRunner>(
            std::vector<std::string>{"-c", file("conf.xml")});
        runner->startExec();
        engine_test::EngineRunner::Published seen = runner->waitRunning();
        ASSERT_TRUE(seen.running);
        ASSERT_NE(seen.port, 0);
        port = seen.port;
        token = seen.token;
    }

    void TearDown() override {
        runner.reset();
        EngineTest::TearDown();
    }

    virtual std::vector<engine_test::SettingValue> settings() const {
        return {{"HTTPPort", "int", "0"}, {"DownloadDirectory", "string", file("incoming/")}};
    }

    HTTPClient* client() const {
        return static_cast<HTTPClient*>(ClientManager::instance()->getClient("HTTPClient"));
    }

    // The target with the run's token appended as the query (or to it).
    std::string withToken(const std::string& target) const {
        return target + (target.find('?') == std::string::npos ? "?" : "&") + "auth_token=" + token;
    }

    // One request on a connection of its own.
    Answer fetch(const std::string& request) {
        RawClient connection(port);
        Answer answer;
        EXPECT_TRUE(connection.isConnected());
        EXPECT_TRUE(connection.send(request));
        EXPECT_TRUE(connection.readAnswer(answer)) << "no answer to " << request;
        return answer;
    }
    Answer get(const std::string& target) { return fetch(getRequest(target)); }

    std::unique_ptr<engine_test::EngineRunner> runner;
    uint16_t port = 0;
    std::string token;
};

} // namespace http_test
