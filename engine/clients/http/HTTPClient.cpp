#include "HTTPClient.h"

#include "AccessToken.h"
#include "Exception.h"
#include "Settings.h"
#include "Talvorn.h"
#include "netcore/NetworkAddr.h"
#include "netcore/Poller.h"
#include "netcore/Socket.h"

HTTPClient::HTTPClient() : ClientBase("HTTPClient") {}

HTTPClient::~HTTPClient() {
    closeListener();
}

void HTTPClient::Start() {
    closeListener();
    try {
        authToken = AccessToken::generate();
    } catch (const Exception&) {
        authToken.clear();
        publish(0, authToken);
        return;
    }
    const auto wanted = static_cast<uint16_t>(Settings::instance()->get(Settings::HTTP_PORT));
    uint16_t bound = listen(wanted);
    if (bound == 0 && wanted != 0)
        bound = listen(0);
    publish(bound, authToken);
}

void HTTPClient::Stop() {
    closeListener();
}

Socket* HTTPClient::InitConnection(bufferevent*) {
    return nullptr;
}

uint16_t HTTPClient::listen(uint16_t port) {
    listener = _poller->AddTCPListener(0, port, this);
    if (!listener)
        return 0;
    NetworkAddr local;
    Socket::GetLocalAddr(Poller::GetTCPListenerFd(listener), &local);
    // A listener whose port cannot be read is no use to the host.
    if (local.Ip() == -1 || local.Port() == 0) {
        closeListener();
        return 0;
    }
    return local.Port();
}

void HTTPClient::closeListener() {
    if (listener && _poller)
        _poller->CloseTCPListener(listener);
    listener = nullptr;
}

void HTTPClient::publish(uint16_t port, const std::string& token) {
    // The engine that registered this client is reachable only while its
    // exec runs; a client started on its own has nobody to tell.
    if (Talvorn* engine = Singleton<Talvorn>::instance()) {
        engine->setPort(port);
        engine->setAuthToken(token);
    }
}
