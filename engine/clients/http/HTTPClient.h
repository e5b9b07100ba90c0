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
// everything else on the loop thread, except setIdleTimeout.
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

    // How long a connection with nothing to answer is kept open.
    static constexpr long DEFAULT_IDLE_TIMEOUT_MSEC = 60 * 1000;

    using ClientBase::InitConnection;
    // A new HTTPConnection; null when it cannot be made.
    Socket* InitConnection(bufferevent* bev) override;
    using ClientBase::DeleteConnection;
    void DeleteConnection(TCPBufferedSocket* sock) override;

    const std::string& AuthToken() const { return authToken; }

    // Any thread; applies to connections accepted afterwards. 0 keeps idle
    // connections open.
    void setIdleTimeout(long milliseconds) { idleTimeoutMsec.store(milliseconds); }
    long getIdleTimeout() const { return idleTimeoutMsec.load(); }

private:
    // The port actually bound, 0 when nothing could be bound.
    uint16_t listen(uint16_t port);
    void closeListener();
    static void publish(uint16_t port, const std::string& token);

    std::string authToken;
    evconnlistener* listener = nullptr;
    std::atomic<long> idleTimeoutMsec{DEFAULT_IDLE_TIMEOUT_MSEC};
};
