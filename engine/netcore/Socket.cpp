/*
 * Implements the Socket base: each parsed command is routed by name to a registered member
 * handler, with ProtoFunctionBase as the fallback. Read and Write wrap the subclass's _read and
 * _write, so only positive results reach the byte meters and totals. At most one poller time-out
 * is pending at a time, and the destructor cancels it. setOwner must run before timeoutAdd,
 * because arming asserts that a poller is set.
 */
#include "netcore/Socket.h"

#include <cassert>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "netcore/Poller.h"

Socket::Socket(int aFd) : fd(aFd) {
    // Puts "CommandBase" in the table, so that name is served by the base handler even when a
    // subclass registers nothing.
    handlers.Add("CommandBase", &Socket::ProtoFunctionBase);
    GetLocalAddr(fd, &local);
}

Socket::~Socket() {
    timeoutDel();
}

void Socket::Initialized() {}

long Socket::ReadyToWrite() {
    return 0;
}

void Socket::ProtoFunctionBase(IParser::ParsedCommandBase*) {}

void Socket::Dispatch(IParser::ParsedCommandBase* command) {
    auto found = handlers.find(command->Name());
    // The stored member pointer is called on this object, so a subclass handler registered through
    // a cast runs as a virtual-free member of the derived object.
    if (found != handlers.end())
        (this->*(found->second))(command);
    else
        ProtoFunctionBase(command);
}

void Socket::AddHandler(const std::string& commandName, ProtoFunction handler) {
    handlers.Add(commandName, handler);
}

void Socket::setOwner(ClientManager* aManager, ClientBase* aClient, Poller* aPoller) {
    manager = aManager;
    client = aClient;
    poller = aPoller;
}

long Socket::Read(void* buffer, unsigned long length) {
    long result = _read(buffer, length);
    if (result > 0) {
        inMeter.put(static_cast<uint64_t>(result), Poller::GetCurrentTime());
        bytesRead += static_cast<uint64_t>(result);
    }
    return result;
}

long Socket::Write(const void* buffer, unsigned long length) {
    long result = _write(buffer, length);
    if (result > 0)
        countWritten(static_cast<uint64_t>(result));
    return result;
}

void Socket::countWritten(uint64_t bytes) {
    // A zero booking is skipped, so WriteFrom filling nothing adds no empty sample to the meter.
    if (bytes == 0)
        return;
    outMeter.put(bytes, Poller::GetCurrentTime());
    bytesWritten += bytes;
}

long Socket::Write(const std::string& text) {
    return Write(text.data(), text.size());
}

void Socket::timeoutAdd(const timeval& delay) {
    assert(poller && "poller");
    // The old event is removed before the new one is armed; otherwise both would stay pending and
    // fire.
    timeoutDel();
    timeout = poller->timeoutAdd(delay, &Socket::__timeout_callback, this);
}

void Socket::timeoutAdd(long seconds) {
    timeoutAdd(timeval{seconds, 0});
}

void Socket::timeoutDel() {
    if (!timeout)
        return;
    poller->timeoutDel(timeout);
    timeout = nullptr;
}

void Socket::__timeout_callback(evutil_socket_t, short, void* arg) {
    auto* sock = static_cast<Socket*>(arg);
    // Forgotten first, so that timeoutOccurred may arm the next one.
    sock->timeoutDel();
    sock->timeoutOccurred();
}

void Socket::GetLocalAddr(int fd, NetworkAddr* addr) {
    // The -1 values also stand when the descriptor is bound to a non-IPv4 family, such as IPv6.
    addr->Ip(-1);
    addr->Port(static_cast<unsigned short>(-1));
    sockaddr_in sin;
    socklen_t len = sizeof(sin);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0 || sin.sin_family != AF_INET)
        return;
    addr->Ip(static_cast<int>(ntohl(sin.sin_addr.s_addr)));
    addr->Port(ntohs(sin.sin_port));
}
