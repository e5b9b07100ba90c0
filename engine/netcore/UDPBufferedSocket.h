#pragma once

#include <cstdint>
#include <string>

#include "netcore/NetworkAddr.h"
#include "netcore/Poller.h"
#include "netcore/Socket.h"

// A bound UDP socket: every readable event reads one datagram (cut to
// DATAGRAM_MAX bytes) and dispatches each command in it; SendTo sends one
// datagram. Lives until its client replaces or stops it.
class UDPBufferedSocket : public Socket {
public:
    static constexpr size_t DATAGRAM_MAX = 4096;

    // Takes ownership of the read event and of its descriptor (released by
    // Poller::DeleteConnection, or at destruction at the latest; the
    // descriptor through the owner's Poller: Poller::closeWatched).
    explicit UDPBufferedSocket(event* readEvent);
    ~UDPBufferedSocket() override;

    // UDP sockets keep the loop's default priority.
    bool SetPriority(int priority);

    // ip in host byte order. Metered like Write.
    long SendTo(const std::string& text, int ip, unsigned short port);

    void DataAvailable() override;

    event* getEvent() const { return readEvent.get(); }
    // Where the datagram being dispatched came from.
    const NetworkAddr& lastSender() const { return sender; }

protected:
    // One datagram; a failed receive reads as 0 bytes.
    long _read(void* buffer, unsigned long length) override;
    // One datagram to the target; -1 when nothing was sent.
    long _write(void const* buffer, unsigned long length) override;

    IParser* parser = nullptr;

private:
    friend class Poller;

    void closeTransport();

    EventPtr readEvent;
    NetworkAddr sender;
    int targetIp = 0;
    unsigned short targetPort = 0;
};
