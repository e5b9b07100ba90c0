#include "HTTPClient.h"

#include <algorithm>
#include <new>

#include <sys/socket.h>

#include "AccessToken.h"
#include "Exception.h"
#include "HTTPConnection.h"
#include "Settings.h"
#include "Talvorn.h"
#include "netcore/DescriptorLimit.h"
#include "netcore/NetworkAddr.h"
#include "netcore/Poller.h"
#include "netcore/Socket.h"

namespace {

// Connections the kernel queues for the listener until it accepts them.
const int LISTEN_BACKLOG = 1024;

timeval fromMsec(long msec) {
    return timeval{msec / 1000, static_cast<suseconds_t>((msec % 1000) * 1000)};
}

} // namespace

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

// A refused socket is closed at once by the loop (it was never watched),
// so a flood costs no descriptor beyond the one being accepted.
Socket* HTTPClient::InitConnection(bufferevent* bev) {
    if (DescriptorLimit::nearLimit(static_cast<int>(bufferevent_getfd(bev)),
                                   limits.reserveDescriptors))
        return nullptr;
    if (connections.size() >= connectionCap() && !evictLongestWaiting())
        return nullptr;
    const long request = getRequestTimeout();
    const HTTPConnection::Timeouts timeouts{fromMsec(getIdleTimeout()),
                                            fromMsec(request > 0 ? request : getIdleTimeout())};
    return new (std::nothrow) HTTPConnection(bev, *this, timeouts);
}

size_t HTTPClient::connectionCap() const {
    const long long share = DescriptorLimit::current() / std::max(1LL, limits.shareOfDescriptors);
    return std::max<size_t>(
        1, std::min<size_t>(limits.connections, static_cast<size_t>(std::max(0LL, share))));
}

// The victim's socket is closed now (its number is kept on /dev/null until
// the loop's next passes, see Poller::closeWatched); its client, if still
// there, sees the connection end.
bool HTTPClient::evictLongestWaiting() {
    HTTPConnection* victim = nullptr;
    for (const auto& entry : connections) {
        auto* connection = dynamic_cast<HTTPConnection*>(entry.second);
        if (!connection || !connection->waitsForRequest())
            continue;
        if (!victim || connection->waitingSince() < victim->waitingSince())
            victim = connection;
    }
    if (!victim)
        return false;
    victim->PrepareToDel(HTTPConnection::EVICTED_REASON);
    DeleteConnection(victim);
    return true;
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
    // A longer queue than the loop's default (128): a local process that
    // connects faster than the loop accepts for a moment would otherwise
    // fill it, and the kernel drops the page's handshake, which is tried
    // again only a second later. Waiting connections hold no descriptor of
    // ours. Linux takes a new length from a second listen; the kernel caps
    // it at net.core.somaxconn.
    ::listen(Poller::GetTCPListenerFd(listener), LISTEN_BACKLOG);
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
