#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/time.h>

#include <event2/event.h>

#include "clients/hub/ConnectRequestBudget.h"
#include "netcore/ClientBase.h"
#include "share/ShareIndex.h"
#include "share/ShareSizeListener.h"

class HubConnection;
class PortCheckerInterface;
class PortMapper;
class SearchResultReceiver;
class StatisticClient;
class UDPClient;

// The engine's one NMDC hub: owns the TCP connection to it (a
// HubConnection), reconnects whenever it is lost, and holds what the rest of
// the engine asks about the engine's place on the hub: the connection mode,
// the external IP the hub reported, the share size and the nick.
//
// Threads: constructed and started (first connection attempt) on the
// start-up thread before the loop runs; everything else on the loop thread.
// No locks.
//
// At most one reconnect is pending at any time; the first request wins, so
// a $ForceMove's early attempt is not replaced by the later "connection
// lost" one.
//
// Reconnects back off: each attempt that follows another without a settled
// session in between (one that stayed logged in for Timing::settledSession)
// waits twice the pause the same kind of attempt would wait alone, up to
// Timing::longestPause. Redirects ($ForceMove) count as attempts too, so a
// hub that redirects to itself, or two hubs that redirect to each other,
// get a handful of logins a minute instead of one a second.
class HubClient : public ClientBase, public ShareSizeListener {
public:
    enum ConnectionMode { Passive = 0, Active = 1, Undetermined = 2 };

    // The delays the hub client works with; tests shorten them.
    struct Timing {
        timeval connectFailed{1, 0};
        timeval connectTimedOut{5, 0};
        timeval connectionLost{5, 0};
        // A connect that could not even start (name not resolved, no
        // socket): the next attempt asks the resolver again, so it must not
        // follow without pause.
        timeval connectNotStarted{5, 0};
        timeval forceMove{1, 0};
        // The bound of the back-off: no pause grows beyond it.
        timeval longestPause{60, 0};
        // A session that stayed logged in this long ends the back-off: the
        // next attempt waits only its own pause again.
        timeval settledSession{60, 0};
        // From the TCP connect until the hub's $Hello.
        timeval login{30, 0};
        // Without anything from the hub for this long, a keep-alive "|"
        // goes out (so a vanished hub shows up as a write error).
        timeval keepAlive{120, 0};
        timeval firstMyInfo{0, 500000};
        timeval myInfoRepeat{30, 0};
    };

    // Answers a $Search from the share: the pattern as sent and its file type.
    using ShareQuery = std::function<std::vector<ShareIndex::ShareInfo>(const std::string&, int)>;

    static const char* const NAME;           // "HubClient"
    static const char* const CLIENT_NAME;    // "Talvorn"
    static const char* const CLIENT_VERSION; // "dev"

    HubClient();
    ~HubClient() override;

    void Start() override;
    void Stop() override;
    Socket* InitConnection(bufferevent* bev) override;
    void ConnectFail(bufferevent* bev) override;
    void ConnectionTimeout(bufferevent* bev) override;
    void ConnectNotStarted(const std::string& host) override;
    using ClientBase::DeleteConnection;
    void DeleteConnection(TCPBufferedSocket* sock) override;

    void delayConnectToHub(const timeval& delay);
    // The attempt this schedules goes to host:port; later ones to the
    // configured hub again.
    void delayConnectToHub(const timeval& delay, const std::string& host, uint16_t port);
    // A $ForceMove to host:port on the current connection. A redirect to
    // the hub the engine is on already is a reconnect like any other.
    void redirect(const std::string& host, uint16_t port);

    void Mode(ConnectionMode mode);
    ConnectionMode Mode() const { return mode; }

    void setExternalIp(const std::string& ip) { externalIp = ip; }
    std::string getExternalIp() const { return externalIp; }

    void redirectTcpPort(uint16_t port);
    void redirectUdpPort(uint16_t port);

    // The current connection's nick, empty without a connection.
    const std::string& Nick() const;

    // Writes a ready NMDC text to the hub; true only once the first
    // $MyINFO has gone out and the socket took the text.
    bool Write(const std::string& text);
    // Asks the peer for a client-to-client connection: $ConnectToMe in
    // active mode, $RevConnectToMe otherwise.
    bool SendConnectToMe(const std::string& nick);
    bool SendRevConnectToMe(const std::string& nick);

    bool isConnectedToHub() const { return connection != nullptr; }

    // Whether the hub connection acts on a $ConnectToMe (follows it) or a
    // $RevConnectToMe (answers it) from that requester now: each kind has
    // its budget, per requester and for all (ConnectRequestBudget). They
    // belong to the client, so a reconnect to the hub refills nothing.
    bool takeConnectToMe(const std::string& requester) { return connectToMeBudget.take(requester); }
    bool takeRevConnectToMe(const std::string& requester) { return revConnectToMeBudget.take(requester); }

    // The share manager calls this once a second; a change is announced at
    // the next $MyINFO tick.
    void setShareSize(uint64_t size) override;
    uint64_t ShareSize() const { return shareSize; }

    std::string ClientDescription() const { return clientDescription; }
    std::string ClientName() const { return clientName; }

    // The reason the last hub connection was closed with (empty before).
    const std::string& lastCloseReason() const { return closeReason; }
    HubConnection* getConnection() const { return connection; }

    // Collaborators. The mapper defaults to one that maps nothing; the
    // share query to the share manager's Find; without a receiver received
    // results are dropped.
    void setPortMapper(std::unique_ptr<PortMapper> aMapper);
    void setShareQuery(ShareQuery aQuery) { shareQuery = std::move(aQuery); }
    const ShareQuery& getShareQuery() const { return shareQuery; }
    void setSearchResultReceiver(SearchResultReceiver* aReceiver) { receiver = aReceiver; }
    SearchResultReceiver* getSearchResultReceiver() const { return receiver; }

    void setTiming(const Timing& aTiming) { timing = aTiming; }
    const Timing& getTiming() const { return timing; }
    // The delay of the last reconnect that was scheduled.
    const timeval& lastReconnectDelay() const { return reconnectDelay; }
    bool reconnectPending() const { return reconnectTimer != nullptr; }
    // Told every pause that is scheduled (tests record them); loop thread.
    using PauseObserver = std::function<void(const timeval& pause)>;
    void setPauseObserver(PauseObserver anObserver) { pauseObserver = std::move(anObserver); }

    // The registered clients this one works with; null when absent (or not
    // offering what is asked of them).
    StatisticClient* statisticClient() const;
    UDPClient* udpClient() const;
    ClientBase* dcClient() const;
    PortCheckerInterface* portChecker() const;
    uint16_t tcpPort() const;
    uint16_t udpPort() const;

private:
    static void reconnectCallBack(evutil_socket_t fd, short events, void* arg);

    void ConnectToHub();
    void readHubAddress();
    timeval backedOff(const timeval& pause) const;
    void endBackOffIfSettled();
    bool isCurrentHub(const std::string& host, uint16_t port) const;
    void decideMode();
    ClientBase* registered(const char* name) const;

    std::unique_ptr<PortMapper> portMapper;
    ConnectionMode mode = Undetermined;
    std::string externalIp;
    std::string clientDescription;
    std::string clientName;
    uint64_t shareSize = 0;
    std::string hubHost;
    uint16_t hubPort = 0;
    HubConnection* connection = nullptr;
    event* reconnectTimer = nullptr;

    bool stopped = false;
    Timing timing;
    timeval reconnectDelay{0, 0};
    // Attempts since the last settled session (see the class comment).
    unsigned attemptsUnsettled = 0;
    // The address of the latest attempt, the one the connection goes to.
    std::string attemptHost;
    uint16_t attemptPort = 0;
    std::chrono::steady_clock::time_point connectedAt;
    PauseObserver pauseObserver;
    std::string closeReason;
    ShareQuery shareQuery;
    SearchResultReceiver* receiver = nullptr;
    ConnectRequestBudget connectToMeBudget;
    ConnectRequestBudget revConnectToMeBudget;
};
