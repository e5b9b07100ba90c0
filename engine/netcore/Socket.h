#pragma once

#include <cstdint>
#include <string>

#include <sys/time.h>

#include <event2/event.h>

#include "CHash.h"
#include "IParser.h"
#include "netcore/BandwidthMeter.h"
#include "netcore/NetworkAddr.h"

class ClientBase;
class ClientManager;
class Poller;

// Base of every engine connection: a table of command handlers by command
// name, byte meters and totals in both directions, and one re-armable
// one-shot time-out. Everything here runs on the thread of the connection's
// Poller. A handler never deletes its own connection; TCP connections ask
// for it with TCPBufferedSocket::PrepareToDel.
class Socket {
public:
    typedef void (Socket::*ProtoFunction)(IParser::ParsedCommandBase*);

    explicit Socket(int fd);
    virtual ~Socket();

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Once, when a TCP connection is ready (accepted or connected).
    virtual void Initialized();
    // The transport has bytes (the loop calls it).
    virtual void DataAvailable() = 0;
    // The pending output has been written out (and, for a TCP connection,
    // after EnableWrite with nothing queued). Returns the bytes the
    // connection wrote in this call (upload connections report them), 0 by
    // default.
    virtual long ReadyToWrite();
    // The time-out armed with timeoutAdd has fired; it may re-arm.
    virtual void timeoutOccurred() = 0;

    // Metered transport calls: positive results are recorded in the meter
    // at the wall-clock time and added to the totals.
    long Read(void* buffer, unsigned long length);
    long Write(const void* buffer, unsigned long length);
    long Write(const std::string& text);

    // At most one time-out is pending; arming again replaces it.
    void timeoutAdd(const timeval& delay);
    void timeoutAdd(long seconds);
    void timeoutDel();
    bool hasTimeout() const { return timeout != nullptr; }

    int FD() const { return fd; }
    const NetworkAddr& localAddr() const { return local; }
    Poller* getPoller() const { return poller; }
    ClientBase* getClient() const { return client; }
    ClientManager* getManager() const { return manager; }
    const timeval& getConnectTime() const { return connectTime; }
    uint64_t getBytesRead() const { return bytesRead; }
    uint64_t getBytesWritten() const { return bytesWritten; }
    const BandwidthMeter& getInMeter() const { return inMeter; }
    const BandwidthMeter& getOutMeter() const { return outMeter; }

    // Address and port (host byte order) the descriptor is bound to; both
    // -1 when the local name cannot be read.
    static void GetLocalAddr(int fd, NetworkAddr* addr);

protected:
    // Books bytes queued for sending by a path other than Write (file
    // ranges sent straight from disk, bytes read straight into the output).
    void countWritten(uint64_t bytes);

    virtual long _read(void* buffer, unsigned long length) = 0;
    virtual long _write(void const* buffer, unsigned long length) = 0;
    // A command without a handler of its name ("CommandBase" included).
    virtual void ProtoFunctionBase(IParser::ParsedCommandBase* command);

    // Registers a handler of a subclass, for example
    // AddHandler("Lock", static_cast<Socket::ProtoFunction>(&HubConnection::Lock)).
    void AddHandler(const std::string& commandName, ProtoFunction handler);

    // Runs the handler registered under the command's name, or
    // ProtoFunctionBase when there is none.
    void Dispatch(IParser::ParsedCommandBase* command);

    CHash<ProtoFunction> handlers;

private:
    friend class ClientBase;

    static void __timeout_callback(evutil_socket_t fd, short events, void* arg);

    void setOwner(ClientManager* aManager, ClientBase* aClient, Poller* aPoller);
    void setConnectTime(const timeval& time) { connectTime = time; }

    ClientManager* manager = nullptr;
    ClientBase* client = nullptr;
    Poller* poller = nullptr;
    timeval connectTime{0, 0};
    int fd;
    NetworkAddr local;
    BandwidthMeter inMeter;
    BandwidthMeter outMeter;
    event* timeout = nullptr;
    uint64_t bytesRead = 0;
    uint64_t bytesWritten = 0;
};
