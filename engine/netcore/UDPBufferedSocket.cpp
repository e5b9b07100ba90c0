/*
 * Wraps the UDP descriptor of a libevent read event; Read and Write reach it through the _read and
 * _write overrides, and each receives or sends one datagram. DataAvailable reads a datagram,
 * records its sender and walks it with the parser, dispatching each command in turn. SendTo stores
 * the target address before Write, so _write knows where the datagram goes. Once closeTransport
 * has dropped the event, reads give 0 and writes give -1.
 */
#include "netcore/UDPBufferedSocket.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

UDPBufferedSocket::UDPBufferedSocket(event* aReadEvent)
    : Socket(static_cast<int>(event_get_fd(aReadEvent))), readEvent(aReadEvent) {}

UDPBufferedSocket::~UDPBufferedSocket() {
    closeTransport();
}

void UDPBufferedSocket::closeTransport() {
    // A second call, such as the destructor after an earlier close, stops here because the event
    // is already gone.
    if (!readEvent)
        return;
    evutil_socket_t fd = event_get_fd(readEvent.get());
    // The event is dropped before its descriptor is closed, so it never refers to a closed
    // descriptor.
    readEvent.reset();
    if (getPoller())
        getPoller()->closeWatched(fd);
    else
        ::close(fd);
}

bool UDPBufferedSocket::SetPriority(int) {
    return true;
}

long UDPBufferedSocket::SendTo(const std::string& text, int ip, unsigned short port) {
    targetIp = ip;
    targetPort = port;
    return Write(text);
}

void UDPBufferedSocket::DataAvailable() {
    // A datagram longer than this buffer arrives cut to DATAGRAM_MAX bytes.
    char datagram[DATAGRAM_MAX];
    long got = Read(datagram, sizeof(datagram));
    // Without a parser the datagram is still read, and so drained from the socket, but it is
    // discarded.
    if (got <= 0 || !parser)
        return;
    size_t length = static_cast<size_t>(got);
    size_t offset = 0;
    while (offset < length) {
        IParser::ParsedCommandBase* command = nullptr;
        try {
            command = parser->ParseNext(datagram + offset, length - offset);
        } catch (const IParser::Exception&) {
            return; // the rest of this datagram is dropped
        }
        // Frees the parsed command on every way out of this iteration, including when Dispatch
        // throws.
        struct Holder {
            IParser::ParsedCommandBase* command;
            ~Holder() { IParser::Free(command); }
        } holder{command};
        // Example: in a 100-byte datagram at offset 60, a command claiming 50 bytes exceeds the 40
        // that are left. Offset then jumps to 100, and the loop ends after this command is
        // dispatched.
        if (command->length == 0 || command->length > length - offset)
            offset = length; // a parser that claims no or too many bytes ends this datagram
        else
            offset += static_cast<size_t>(command->length);
        try {
            Dispatch(command);
        } catch (const IParser::Exception&) {
            return;
        }
    }
}

long UDPBufferedSocket::_read(void* buffer, unsigned long length) {
    if (!readEvent)
        return 0;
    sockaddr_in from;
    socklen_t fromLength = sizeof(from);
    std::memset(&from, 0, sizeof(from));
    ssize_t got = ::recvfrom(FD(), buffer, length, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0)
        return 0;
    // Kept in host byte order, the same order SendTo takes its ip in.
    sender.Ip(static_cast<int>(ntohl(from.sin_addr.s_addr)));
    sender.Port(ntohs(from.sin_port));
    return static_cast<long>(got);
}

long UDPBufferedSocket::_write(void const* buffer, unsigned long length) {
    if (!readEvent)
        return -1;
    sockaddr_in target;
    std::memset(&target, 0, sizeof(target));
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(static_cast<uint32_t>(targetIp));
    target.sin_port = htons(targetPort);
    ssize_t sent;
    // Retries only when a signal interrupted the call; MSG_NOSIGNAL keeps a failed send from
    // raising SIGPIPE.
    do {
        sent = ::sendto(FD(), buffer, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&target), sizeof(target));
    } while (sent < 0 && errno == EINTR);
    // A send of zero bytes is also reported as -1.
    return sent <= 0 ? -1 : static_cast<long>(sent);
}
