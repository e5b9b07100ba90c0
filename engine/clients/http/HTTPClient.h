#pragma once

#include <cstdint>
#include <string>

#include "netcore/ClientBase.h"

struct evconnlistener;

// Owns the listening socket of the local HTTP API and the access token of the
// current run, and publishes both to the engine (Talvorn::setPort,
// Talvorn::setAuthToken) when it starts. Start runs on the start-up thread
// before the loop thread exists; everything else on the loop thread.
//
// Requests are not served yet: every accepted connection is declined, which
// closes it at once.
class HTTPClient : public ClientBase {
public:
    HTTPClient();
    ~HTTPClient() override;

    // Listens on every IPv4 interface on the HTTPPort setting (0: any free
    // port), or on any free port when that port cannot be bound, and makes a
    // new token. Without a random source no token is made and nothing
    // listens: an API nobody can authenticate against must not be reachable.
    void Start() override;
    void Stop() override;

    using ClientBase::InitConnection;
    Socket* InitConnection(bufferevent* bev) override;

    const std::string& AuthToken() const { return authToken; }

private:
    // The port actually bound, 0 when nothing could be bound.
    uint16_t listen(uint16_t port);
    void closeListener();
    static void publish(uint16_t port, const std::string& token);

    std::string authToken;
    evconnlistener* listener = nullptr;
};
