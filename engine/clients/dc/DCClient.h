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
// so that they cannot take every descriptor of the process (how many
// $ConnectToMe are followed at all is the hub client's budget). The engine's
// own connections (its connects, for a $ConnectToMe) and those peers open
// are counted apart: no number of strangers' connections refuses or evicts
// one the engine opened. A $ConnectToMe over the outgoing limits is
// dropped. An accepted connection over the limit per address is closed at
// once; past the incoming cap it takes the place of one that gives way
// (evictForIncoming), or is closed at once when none may. The one that
// gives way comes from the address that holds the most connections, and
// only from one that would hold no fewer than the newcomer's address does
// with it: a peer alone at its address never gives way to a newcomer from
// an address that holds several, and a flood's connections cannot swap
// places among themselves for ever. Within those addresses: first one
// that has sent nothing, then one that has sent no whole command, then one
// in the middle of its handshake (each kind the oldest first), then the
// upload connection that has waited longest for a request. A swap that
// leaves the counts as they were (the victim's address holds one more
// than the newcomer's, or it is the newcomer's own) takes no connection
// that has finished its handshake and waited for a request for less than
// Timing::idleGivesWay. A connection being answered, holding an upload
// slot, downloading for the engine, or that the engine opened never gives
// way.
class DCClient : public ClientBase, public TCPPortSource, public PeerConnector {
public:
    struct Limits {
        // Connections peers opened to the engine, open at once.
        size_t incoming = 256;
        // Connections the engine opened, open and connecting, counted apart.
        size_t outgoing = 256;
        // Of each kind, from (or to) one IPv4 address.
        size_t perAddress = 8;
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
        // From the accept until a peer's first byte: a connection a peer
        // opened and sent nothing on is closed then, long before the
        // handshake's time-out (which goes on for one that talks).
        timeval silent{3, 0};
        // A connection with no transfer running and none requested.
        timeval idle{120, 0};
        // Past the incoming cap, an upload connection that has waited this
        // long for a request may give way to a newcomer from an address
        // that holds as many connections as its own without it (see the
        // class comment); a shorter wait keeps it. Real clients ask at
        // once after the handshake and after each answer.
        timeval idleGivesWay{10, 0};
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
    // Open connections peers opened; open and connecting ones the engine
    // opened.
    size_t incomingCount() const { return incomingOpen; }
    size_t outgoingCount() const { return outgoingOpen + pendingConnects.size(); }
    // Open and connecting connections to or from that address, both kinds.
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
    bool withinOutgoingLimits(uint32_t ip) const;
    // Whether an accepted connection from that address may be kept, making
    // room past the incoming cap when it must.
    bool admitIncoming(uint32_t ip);
    // Deletes the incoming connection that gives way first to a newcomer
    // from the address ip; false when none may.
    bool evictForIncoming(uint32_t ip);
    // How readily an incoming connection gives way, the most ready last.
    enum Readiness { Never, WaitsForRequest, MidHandshake, NoCommandYet, Silent };
    static Readiness readinessOf(const DCConnection& connection);
    struct Candidate {
        DCConnection* connection = nullptr;
        size_t addressHolds = 0;
        Readiness readiness = Never;
        // Its accept, or for one that waits for a request since when.
        timeval since{0, 0};
    };
    DCConnection* givesWayFirst(uint32_t ip);
    Candidate givesWayFirstAsHeard(uint32_t ip, timeval now) const;
    static bool givesWayBefore(const Candidate& one, const Candidate& other);
    void forgetConnect(bufferevent* bev);

    using AddressCounts = std::map<uint32_t, size_t>;
    static size_t countOf(const AddressCounts& counts, uint32_t ip);
    static void count(AddressCounts& counts, uint32_t ip);
    static void uncount(AddressCounts& counts, uint32_t ip);

    struct Counted {
        DCConnection* connection;
        uint32_t ip;
    };

    evconnlistener* listener = nullptr;
    uint16_t boundPort = 0;
    DownloadManagerInterface* downloads;
    Timing timing;
    std::function<uint32_t()> numberSource;

    Limits limits;
    std::map<bufferevent*, uint32_t> pendingConnects; // outgoing, by peer address
    std::map<const Socket*, Counted> peers;            // every connection, its peer's address
    AddressCounts incomingFrom;                        // open
    AddressCounts outgoingTo;                          // open and connecting
    size_t incomingOpen = 0;
    size_t outgoingOpen = 0;
};
