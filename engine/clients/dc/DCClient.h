#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <sys/time.h>

#include <event2/listener.h>

#include "clients/hub/PeerConnector.h"
#include "clients/hub/TCPPortSource.h"
#include "netcore/ClientBase.h"

class DCConnection;
class DownloadManagerInterface;

// Client-to-client connections: owns the listener that other users connect
// to (none in "passive" mode) and turns every accepted connection, and
// every outgoing one the hub connection opens for a $ConnectToMe, into a
// DCConnection. Tells the download side when a connection goes.
//
// Threads: constructed and started (listener opened) on the start-up
// thread before the loop runs; everything else on the loop thread. No
// locks.
//
// Peers decide how many connections they open to the engine, and a hub
// decides how many $ConnectToMe it relays; the client bounds both (Limits)
// so that they cannot take every descriptor of the process: an accepted
// connection over a limit is closed at once, a $ConnectToMe over one is
// dropped.
class DCClient : public ClientBase, public TCPPortSource, public PeerConnector {
public:
    struct Limits {
        // Open and connecting connections, both directions together.
        size_t connections = 256;
        // Of these, to or from one IPv4 address.
        size_t perAddress = 8;
        // $ConnectToMe followed: this many at once, refilled at this rate.
        double connectBurst = 20;
        double connectsPerSecond = 5;
        // No peer connection is made while fewer descriptors than this would
        // stay free: they are kept for the local API, shared files and the
        // hub.
        int reserveDescriptors = 64;
    };

    // Time-outs of the connections; tests shorten them.
    struct Timing {
        // From the TCP connect until the handshake has decided who
        // downloads.
        timeval handshake{30, 0};
        // A connection with no transfer running and none requested.
        timeval idle{120, 0};
        // From an $ADCGET the engine sent until the peer's $ADCSND.
        timeval adcsnd{3, 0};
        // A piece past its deadline is cut once no byte of it came for
        // this long; a source slower than the deadline allows goes on.
        timeval pieceStall{3, 0};
        // An answer being sent (a file range, a file list) whose peer took
        // no byte of it for this long is cut, and its upload slot freed. A
        // slow reader that still takes bytes goes on; output the engine has
        // not queued yet (data still downloading, the speed limit) is not
        // the peer's stall.
        timeval uploadStall{60, 0};
        // A connection marked for deletion whose peer does not take its
        // last output is dropped after this long, output and all.
        timeval closing{10, 0};
    };

    static const char* const NAME; // "DCClient"

    DCClient();
    // Connections still open go through DeleteConnection, so the download
    // side releases their pieces.
    ~DCClient() override;

    void Start() override;
    void Stop() override;
    Socket* InitConnection(bufferevent* bev) override;
    void ConnectFail(bufferevent* bev) override;
    void ConnectionTimeout(bufferevent* bev) override;
    using ClientBase::DeleteConnection;
    void DeleteConnection(TCPBufferedSocket* sock) override;

    // Listens on the BindAddress setting and this port, or any free port
    // when it is taken; the previous listener is closed only once the new
    // one is open. False when neither could be opened.
    bool InitTCPPort(uint16_t port);
    // The port the listener is bound to; 0 while there is none.
    uint16_t getTCPPort() const override { return listener ? boundPort : 0; }

    // Starts a connection to the peer a $ConnectToMe named, within the
    // limits; false when it is refused or cannot start.
    bool connectToPeer(const NetworkAddr& peer) override;

    void setLimits(const Limits& aLimits);
    const Limits& getLimits() const { return limits; }
    // Outgoing connections whose connect has not completed yet.
    size_t connectingCount() const { return pendingConnects.size(); }
    // Open and connecting connections to or from that address.
    size_t connectionsWith(uint32_t ip) const;

    // Null restores the download side that downloads nothing. Not owned.
    void setDownloadManager(DownloadManagerInterface* aManager);
    DownloadManagerInterface* downloadManager() const { return downloads; }

    // The engine's nick on the hub, empty while it is not connected.
    std::string ownNick() const;

    void setTiming(const Timing& aTiming) { timing = aTiming; }
    const Timing& getTiming() const { return timing; }
    // The handshake's random number, below 0x7fff; tests pin it.
    void setNumberSource(std::function<uint32_t()> aSource) { numberSource = std::move(aSource); }
    uint32_t drawNumber() const;

private:
    void closeListener();
    void fallBackToPassive();
    bool withinLimits(uint32_t ip) const;
    bool takeConnectToken();
    void countAddress(uint32_t ip);
    void uncountAddress(uint32_t ip);
    void forgetConnect(bufferevent* bev);

    evconnlistener* listener = nullptr;
    uint16_t boundPort = 0;
    DownloadManagerInterface* downloads;
    Timing timing;
    std::function<uint32_t()> numberSource;

    Limits limits;
    std::map<bufferevent*, uint32_t> pendingConnects; // outgoing, by peer address
    std::map<const Socket*, uint32_t> peerAddress;    // every connection's peer
    std::map<uint32_t, size_t> perAddress;            // open and connecting
    double connectTokens;
    std::chrono::steady_clock::time_point tokensCounted;
};
