#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "netcore/ClientBase.h"

struct evconnlistener;

// Owns the listening socket of the local HTTP API and the access token of the
// current run, and publishes both to the engine (Talvorn::setPort,
// Talvorn::setAuthToken) when it starts. Each accepted socket becomes an
// HTTPConnection. When a connection that carried an accepted "/exit" is
// deleted, the client stops the event loop.
//
// Start runs on the start-up thread before the loop thread exists;
// everything else on the loop thread, except the time-outs' setters.
//
// Any local process can connect, token or not, so the client bounds what
// connections hold (Limits): at most a share of the descriptor limit, and
// never the last descriptors, which disk jobs need. A new connection past
// the cap takes the place of the one that has waited longest without a
// request (HTTPConnection::waitsForRequest): the page, whose requests come
// with the connection, always gets in, and a connection that waits for an
// answer (held, streaming) is never the one to go; when every connection
// waits for one, the new one is closed at once.
//
// The token never leaves the engine except through Talvorn::getAuthToken:
// nothing here logs it, and it is in no answer or error text.
class HTTPClient : public ClientBase {
public:
    HTTPClient();
    ~HTTPClient() override;

    // The only address the API listens on (127.0.0.1, host byte order).
    static constexpr uint32_t LOOPBACK = 0x7f000001;

    // Listens on the loopback address on the HTTPPort setting (0: any free
    // port), or on any free port when that port cannot be bound, and makes a
    // new token. Without a random source no token is made and nothing
    // listens: an API nobody can authenticate against must not be reachable.
    void Start() override;
    void Stop() override;

    // How long a session's connection with nothing to answer is kept open.
    static constexpr long DEFAULT_IDLE_TIMEOUT_MSEC = 60 * 1000;
    // How long a new connection may take to send a request with the token.
    static constexpr long DEFAULT_REQUEST_TIMEOUT_MSEC = 5 * 1000;

    struct Limits {
        // Connections held at once, and at most this fraction of the
        // descriptor limit: the page uses a few, each film one. The more
        // room, the longer a new connection may take to send its request
        // while a flood of idle ones pushes it towards the cap's end.
        size_t connections = 1024;
        long long shareOfDescriptors = 8;
        // No connection is kept while fewer descriptors than this would stay
        // free: they are the disk jobs' (data and state files, the lists,
        // "conf.xml"). Peer connections stop earlier
        // (DCClient::Limits::reserveDescriptors), so the API still has some
        // when peers hold all they may.
        int reserveDescriptors = 32;
    };

    using ClientBase::InitConnection;
    // A new HTTPConnection; null when it cannot be made.
    Socket* InitConnection(bufferevent* bev) override;
    using ClientBase::DeleteConnection;
    void DeleteConnection(TCPBufferedSocket* sock) override;

    const std::string& AuthToken() const { return authToken; }

    // Loop thread (or before the loop runs); applies to the next accept.
    void setLimits(const Limits& aLimits) { limits = aLimits; }
    // The cap now: Limits::connections, within the share of the
    // descriptor limit (at least one).
    size_t connectionCap() const;

    // Any thread; applies to connections accepted afterwards. 0 keeps idle
    // connections open.
    void setIdleTimeout(long milliseconds) { idleTimeoutMsec.store(milliseconds); }
    long getIdleTimeout() const { return idleTimeoutMsec.load(); }
    // The same for the request time-out; 0 waits for a request as long as
    // the idle time-out.
    void setRequestTimeout(long milliseconds) { requestTimeoutMsec.store(milliseconds); }
    long getRequestTimeout() const { return requestTimeoutMsec.load(); }

private:
    // The port actually bound, 0 when nothing could be bound.
    uint16_t listen(uint16_t port);
    void closeListener();
    static void publish(uint16_t port, const std::string& token);
    // Makes room for one more connection: deletes the connection that has
    // waited longest without a request; false when none does.
    bool evictLongestWaiting();

    std::string authToken;
    evconnlistener* listener = nullptr;
    std::atomic<long> idleTimeoutMsec{DEFAULT_IDLE_TIMEOUT_MSEC};
    std::atomic<long> requestTimeoutMsec{DEFAULT_REQUEST_TIMEOUT_MSEC};
    Limits limits;
};
