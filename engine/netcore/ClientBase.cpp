/*
 * Keeps the client's connections in a map keyed by descriptor. Connected asks the subclass's
 * InitConnection for the object, sets its owner and loop, and stores it. The loop's callbacks find
 * it again through GetClient and GetConnection. DeleteConnection removes the entry, has the Poller
 * release the transport and deletes the object. The destructor first makes the Poller drop this
 * client's pending connects and listeners, then deletes the connections left.
 */
#include "netcore/ClientBase.h"

#include <cassert>

#include "netcore/Poller.h"
#include "netcore/TCPBufferedSocket.h"
#include "netcore/UDPBufferedSocket.h"

ClientBase::ClientBase(const std::string& aName) : name(aName) {}

ClientBase::~ClientBase() {
    if (_poller)
        _poller->forgetClient(this);
    // Subclasses have done their bookkeeping in Stop; what is left only
    // needs its transport closed.
    std::map<int, Socket*> left;
    // Deleting from a detached copy means nothing that changes connections during the deletes can
    // disturb the loop.
    left.swap(connections);
    for (auto& entry : left)
        delete entry.second;
}

Socket* ClientBase::InitConnection(bufferevent*) {
    return nullptr;
}

Socket* ClientBase::InitConnection(event*) {
    return nullptr;
}

void ClientBase::ConnectFail(bufferevent*) {}

void ClientBase::ConnectionTimeout(bufferevent*) {}

void ClientBase::ConnectNotStarted(const std::string&) {}

void ClientBase::DeleteConnection(TCPBufferedSocket* sock) {
    if (!sock)
        return;
    // The entry goes first, then the Poller releases the transport, then the object is deleted. A
    // null socket does nothing.
    forget(sock);
    if (_poller)
        _poller->DeleteConnection(sock);
    delete sock;
}

void ClientBase::DeleteConnection(UDPBufferedSocket* sock) {
    if (!sock)
        return;
    forget(sock);
    if (_poller)
        _poller->DeleteConnection(sock);
    delete sock;
}

bool ClientBase::AddNewConnection(const std::string& host, uint16_t port, const char* bindAddr) {
    assert(_poller && "_poller");
    if (!_poller)
        return false;
    return _poller->Connect(host, port, bindAddr, this);
}

Socket* ClientBase::Connected(bufferevent* bev) {
    assert(_poller && "_poller");
    Socket* sock = InitConnection(bev);
    if (!sock)
        return nullptr;
    // Only TCP connections get a connect time stamped.
    sock->setConnectTime(Poller::GetCurrentTime());
    return adopt(sock);
}

Socket* ClientBase::Connected(event* ev) {
    assert(_poller && "_poller");
    Socket* sock = InitConnection(ev);
    if (!sock)
        return nullptr;
    return adopt(sock);
}

Socket* ClientBase::adopt(Socket* sock) {
    sock->setOwner(manager, this, _poller);
    // A descriptor is unique among open sockets; an entry still under it
    // belongs to a connection whose socket is already closed.
    connections[sock->FD()] = sock;
    return sock;
}

void ClientBase::forget(Socket* sock) {
    auto found = connections.find(sock->FD());
    // An entry is erased only if it points at this very socket. A newer connection stored under
    // the same descriptor number stays.
    if (found != connections.end() && found->second == sock)
        connections.erase(found);
}

void ClientBase::Disconnected(TCPBufferedSocket* sock) {
    if (!sock)
        return;
    // A disconnect marks the socket for deletion and deletes it at once.
    sock->PrepareToDel("Disconnect");
    DeleteConnection(sock);
}

void ClientBase::ReadyToWrite(TCPBufferedSocket* sock) {
    assert(sock && "sock");
    if (!sock)
        return;
    // A socket marked for deletion is deleted here, once its output has drained. Any other socket
    // is told it may write.
    if (sock->isForDel())
        DeleteConnection(sock);
    else
        sock->ReadyToWrite();
}

Socket* ClientBase::GetClient(int fd) const {
    auto found = connections.find(fd);
    return found == connections.end() ? nullptr : found->second;
}

TCPBufferedSocket* ClientBase::GetConnection(bufferevent* bev) const {
    if (!bev)
        return nullptr;
    // dynamic_cast gives null when a UDP socket is stored under that descriptor.
    auto* sock = dynamic_cast<TCPBufferedSocket*>(GetClient(static_cast<int>(bufferevent_getfd(bev))));
    // Only the connection that owns this very bufferevent answers for it.
    return (sock && sock->getBufferEvent() == bev) ? sock : nullptr;
}

UDPBufferedSocket* ClientBase::GetClient(event* ev) const {
    if (!ev)
        return nullptr;
    return dynamic_cast<UDPBufferedSocket*>(GetClient(static_cast<int>(event_get_fd(ev))));
}
