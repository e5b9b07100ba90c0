#pragma once

#include <cstdint>
#include <string>

#include "netcore/ClientBase.h"

class SearchResultReceiver;
class UDPConnection;

// The engine's one UDP socket: active searches announce its port, other
// users send their $SR answers there, the port checker proves it reachable
// with a $PC datagram, and the hub connection sends the engine's own $SR
// answers to active searchers through it.
//
// Threads: constructed and started (the socket bound) on the start-up
// thread before the loop runs; everything else on the loop thread. No
// locks.
class UDPClient : public ClientBase {
public:
    static const char* const NAME; // "UDPClient"

    UDPClient();
    ~UDPClient() override;

    // Binds the port of the setting UDPPort; when not even a free port can
    // be had the engine becomes passive.
    void Start() override;
    void Stop() override;
    Socket* InitConnection(event* ev) override;

    // Binds port on the BindAddress setting's address, else any free port. On success the new socket
    // replaces the old one; on failure the old one stays.
    bool InitUDPPort(uint16_t port);
    // The port actually bound; 0 while no socket exists.
    uint16_t getUDPPort() const;
    // One datagram to ip (host byte order):port; true when bytes went out.
    // False while no socket exists.
    bool SendTo(const std::string& text, uint32_t ip, uint16_t port);

    void setSearchResultReceiver(SearchResultReceiver* aReceiver) { receiver = aReceiver; }
    SearchResultReceiver* getSearchResultReceiver() const { return receiver; }

private:
    bool bind(uint16_t port);

    UDPConnection* connection = nullptr;
    // The socket made by the bind in progress, until it replaces the old one.
    UDPConnection* bound = nullptr;
    SearchResultReceiver* receiver = nullptr;
};
