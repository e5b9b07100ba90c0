#include "HTTPClient.h"

#include <new>

#include "AccessToken.h"
#include "Exception.h"
#include "HTTPConnection.h"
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

Socket* HTTPClient::InitConnection(bufferevent* bev) {
    const long msec = getIdleTimeout();
    const timeval idle{msec / 1000, static_cast<suseconds_t>((msec % 1000) * 1000)};
    return new (std::nothrow) HTTPConnection(bev, *this, idle);
}

void HTTPClient::DeleteConnection(TCPBufferedSocket* sock) {
    auto* connection = dynamic_cast<HTTPConnection*>(sock);
    const bool stopLoop = connection && connection->exitAccepted();
    ClientBase::DeleteConnection(sock);
    // Stopped only now, so the peer of "/exit" has its answer. libevent
    // closes the socket in a callback of its own after this one; ending the
    // loop at once (Break) would skip it and leave the peer without its close
    // while the loop is stopped, so the loop ends after this pass instead.
    if (stopLoop && _poller)
        _poller->Exit(nullptr);
}

// The page and the plug-in reach the API only through the loopback
// address; listening on every interface would open it to the network.
uint16_t HTTPClient::listen(uint16_t port) {
    listener = _poller->AddTCPListener(LOOPBACK, port, this);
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
