#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <event2/bufferevent.h>
#include <event2/event.h>

class ClientManager;
class Poller;
class Socket;
class TCPBufferedSocket;
class UDPBufferedSocket;

// Base of every engine client: the component that owns the connections of
// one kind. The event loop hands it each new connection (Connected) and asks
// it for the connection behind every event, by descriptor.
//
// The client owns the connections in its table and deletes them only
// through DeleteConnection: at once on end of file or error, after the
// output has drained for one marked with PrepareToDel, or by its own logic
// (never from inside that connection's handlers). Everything runs on the
// thread of the client's Poller, except registration, which happens before
// that loop runs, and unregistration at teardown.
//
// A client must be destroyed before its Poller, since its connections hold
// libevent objects of that loop.
//
// A subclass overriding one DeleteConnection overload should bring the other
// into scope (`using ClientBase::DeleteConnection;`).
class ClientBase {
public:
    explicit ClientBase(const std::string& aName);
    // Deletes the connections still in the table and makes the Poller forget
    // this client's pending connects and listeners.
    virtual ~ClientBase();

    ClientBase(const ClientBase&) = delete;
    ClientBase& operator=(const ClientBase&) = delete;

    virtual void Start() = 0;
    virtual void Stop() = 0;
    // Builds the connection for an accepted or completed outgoing TCP
    // connection; null declines it (the loop then closes the socket).
    virtual Socket* InitConnection(bufferevent* bev);
    // Builds the connection for a bound UDP socket's read event.
    virtual Socket* InitConnection(event* ev);
    virtual void ConnectFail(bufferevent* bev);
    virtual void ConnectionTimeout(bufferevent* bev);
    // A connection to a host name (AddNewConnection) ended before its
    // connect began: the name did not resolve, or no socket could be had.
    virtual void ConnectNotStarted(const std::string& host);
    // Subclasses do their bookkeeping and then call the base, which releases
    // the transport and deletes the object.
    virtual void DeleteConnection(TCPBufferedSocket* sock);
    virtual void DeleteConnection(UDPBufferedSocket* sock);

    const std::string& Name() const { return name; }

    // Starts an outgoing connection on _poller; true when it was started.
    // A name is looked up off the loop thread first (Poller::Connect).
    bool AddNewConnection(const std::string& host, uint16_t port, const char* bindAddr = nullptr);

    // Called by the loop.
    Socket* Connected(bufferevent* bev);
    Socket* Connected(event* ev);
    void Disconnected(TCPBufferedSocket* sock);
    void ReadyToWrite(TCPBufferedSocket* sock);

    Socket* GetClient(int fd) const;
    TCPBufferedSocket* GetConnection(bufferevent* bev) const;
    UDPBufferedSocket* GetClient(event* ev) const;

    ClientManager* getManager() const { return manager; }
    void setManager(ClientManager* aManager) { manager = aManager; }
    Poller* getPoller() const { return _poller; }
    // Set by the registry; an unregistered client is given its loop by its
    // owner.
    void setPoller(Poller* aPoller) { _poller = aPoller; }

    size_t connectionCount() const { return connections.size(); }

protected:
    ClientManager* manager = nullptr;
    Poller* _poller = nullptr;
    std::string name;
    std::map<int, Socket*> connections;

private:
    Socket* adopt(Socket* sock);
    void forget(Socket* sock);
};
