#include "clients/hub/HubClient.h"

#include <algorithm>
#include <strings.h>

#include "Settings.h"
#include "clients/hub/HubConnection.h"
#include "clients/hub/PortCheckerInterface.h"
#include "clients/hub/PortMapper.h"
#include "clients/hub/TCPPortSource.h"
#include "clients/statistic/StatisticClient.h"
#include "clients/udp/UDPClient.h"
#include "netcore/ClientManager.h"
#include "netcore/NetworkAddr.h"
#include "netcore/Poller.h"
#include "netcore/str.h"
#include "share/ShareManager.h"

const char* const HubClient::NAME = "HubClient";
const char* const HubClient::CLIENT_NAME = "Talvorn";
const char* const HubClient::CLIENT_VERSION = "dev";

namespace {

const char* const STATISTIC_CLIENT = "StatisticClient";
const char* const DC_CLIENT = "DCClient";
const char* const PORT_CHECKER = "PortChecker";
const char* const STOP_REASON = "HubClient::Stop";
// Doubling stops here long before a timeval could overflow; the bound
// applies far earlier anyway.
const unsigned MOST_DOUBLINGS = 20;

int64_t toUsec(const timeval& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

timeval fromUsec(int64_t usec) {
    return timeval{static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
}

} // namespace

HubClient::HubClient()
    : ClientBase(NAME), portMapper(std::make_unique<PortMapper>()), clientName(CLIENT_NAME),
      shareQuery([](const std::string& pattern, int fileType) {
          return ShareManager::instance()->Find(pattern, fileType);
      }) {
    readHubAddress();
}

HubClient::~HubClient() {
    if (reconnectTimer && _poller)
        _poller->timeoutDel(reconnectTimer);
    reconnectTimer = nullptr;
    // ClientBase deletes the connection itself; nobody may reach it through
    // this client meanwhile.
    connection = nullptr;
}

void HubClient::readHubAddress() {
    Settings* settings = Settings::instance();
    hubHost = settings->get(Settings::HUB_HOST);
    hubPort = static_cast<uint16_t>(settings->get(Settings::HUB_PORT));
}

void HubClient::Start() {
    stopped = false;
    attemptsUnsettled = 0;
    ConnectToHub();
}

// No attempt follows a stop: the pending one is cancelled and the closing
// connection schedules none.
void HubClient::Stop() {
    stopped = true;
    if (_poller) {
        // An attempt still looking up its hub's name or connecting is
        // dropped, so a later Start makes the only one.
        _poller->cancelConnects(this);
        if (reconnectTimer)
            _poller->timeoutDel(reconnectTimer);
    }
    reconnectTimer = nullptr;
    if (connection)
        connection->PrepareToDel(STOP_REASON);
}

// The hub's name is looked up off the loop thread; the outcome comes back
// as Connected, ConnectFail, ConnectionTimeout or ConnectNotStarted.
void HubClient::ConnectToHub() {
    if (stopped || connection)
        return;
    attemptHost = hubHost;
    attemptPort = hubPort;
    if (!AddNewConnection(hubHost, hubPort))
        delayConnectToHub(timing.connectNotStarted);
    // An address a $ForceMove named serves this one attempt only.
    readHubAddress();
}

void HubClient::delayConnectToHub(const timeval& delay) {
    if (stopped || reconnectTimer || !_poller)
        return;
    const timeval pause = backedOff(delay);
    reconnectTimer = _poller->timeoutAdd(pause, &HubClient::reconnectCallBack, this);
    if (!reconnectTimer)
        return;
    reconnectDelay = pause;
    ++attemptsUnsettled;
    if (pauseObserver)
        pauseObserver(pause);
}

// The pause doubled once per unsettled attempt before, within the bound (a
// pause longer than the bound by itself stays as it is).
timeval HubClient::backedOff(const timeval& pause) const {
    const int64_t own = toUsec(pause);
    const int64_t bound = std::max(toUsec(timing.longestPause), own);
    int64_t grown = own;
    for (unsigned i = 0; i < std::min(attemptsUnsettled, MOST_DOUBLINGS) && grown < bound; ++i)
        grown *= 2;
    return fromUsec(std::min(grown, bound));
}

// Called as the current connection ends (lost or redirected).
void HubClient::endBackOffIfSettled() {
    if (!connection || connection->State() != HubConnection::LoggedIn)
        return;
    const auto lasted = std::chrono::steady_clock::now() - connectedAt;
    if (lasted >= std::chrono::microseconds(toUsec(timing.settledSession)))
        attemptsUnsettled = 0;
}

// The host as the attempt named it, or the address the connection reached
// when the redirect names a dotted address; host names are not looked up
// (that would block the loop), so a name for the same hub counts as another
// hub and only the back-off paces it.
bool HubClient::isCurrentHub(const std::string& host, uint16_t port) const {
    if (!connection || port != attemptPort)
        return false;
    if (::strcasecmp(host.c_str(), attemptHost.c_str()) == 0)
        return true;
    const NetworkAddr named(host, port);
    return named.Ip() != -1 && named.Ip() == connection->remoteAddr().Ip();
}

void HubClient::redirect(const std::string& host, uint16_t port) {
    endBackOffIfSettled();
    if (isCurrentHub(host, port))
        delayConnectToHub(timing.connectionLost);
    else
        delayConnectToHub(timing.forceMove, host, port);
}

void HubClient::delayConnectToHub(const timeval& delay, const std::string& host, uint16_t port) {
    if (reconnectTimer)
        return;
    hubHost = host;
    hubPort = port;
    delayConnectToHub(delay);
}

void HubClient::reconnectCallBack(evutil_socket_t, short, void* arg) {
    auto* self = static_cast<HubClient*>(arg);
    self->_poller->timeoutDel(self->reconnectTimer);
    self->reconnectTimer = nullptr;
    self->ConnectToHub();
}

Socket* HubClient::InitConnection(bufferevent* bev) {
    auto* hubConnection = new HubConnection(bev, this);
    if (StatisticClient* statistics = statisticClient())
        statistics->hubConnected();
    connection = hubConnection;
    connectedAt = std::chrono::steady_clock::now();
    decideMode();
    return hubConnection;
}

// A mode taken before the connection (passive for want of a port) holds
// only until here; the setting decides again.
void HubClient::decideMode() {
    Settings* settings = Settings::instance();
    const std::string& setting = settings->get(Settings::CONNECTION_MODE);
    if (setting == "active") {
        Mode(Active);
        setExternalIp(settings->get(Settings::EXTERNAL_IP));
        return;
    }
    if (setting == "passive") {
        Mode(Passive);
        return;
    }
    const uint16_t tcp = tcpPort();
    const uint16_t udp = udpPort();
    PortCheckerInterface* checker = portChecker();
    if (!checker) {
        // Nobody could ever decide the mode, and an undecided engine never
        // announces itself: stay passive instead.
        Mode(Passive);
        return;
    }
    Mode(Undetermined);
    redirectTcpPort(tcp);
    redirectUdpPort(udp);
    if (setting == "auto") {
        checker->setExternalIp(externalIp);
        checker->checkTcpPort(tcp);
        checker->checkUdpPort(udp);
    }
}

void HubClient::ConnectFail(bufferevent*) {
    delayConnectToHub(timing.connectFailed);
}

void HubClient::ConnectionTimeout(bufferevent*) {
    delayConnectToHub(timing.connectTimedOut);
}

void HubClient::ConnectNotStarted(const std::string&) {
    delayConnectToHub(timing.connectNotStarted);
}

void HubClient::DeleteConnection(TCPBufferedSocket* sock) {
    if (sock && sock == connection) {
        closeReason = connection->getDeleteReason();
        // A redirect has scheduled the next attempt and settled the
        // back-off already.
        if (!reconnectTimer)
            endBackOffIfSettled();
        connection = nullptr;
        if (StatisticClient* statistics = statisticClient())
            statistics->hubDisconnected();
        ClientBase::DeleteConnection(sock);
        delayConnectToHub(timing.connectionLost);
        return;
    }
    ClientBase::DeleteConnection(sock);
}

void HubClient::Mode(ConnectionMode aMode) {
    if (aMode != Undetermined && aMode != mode && connection)
        connection->setMyInfoChanged();
    mode = aMode;
}

void HubClient::redirectTcpPort(uint16_t port) {
    const std::string description = "Velmo Download Port (" + str::toStr(port) + " TCP)";
    portMapper->AddRedirect(port, PortMapper::TCP, description.c_str(), 0);
}

void HubClient::redirectUdpPort(uint16_t port) {
    const std::string description = "Velmo Search Port (" + str::toStr(port) + " UDP)";
    portMapper->AddRedirect(port, PortMapper::UDP, description.c_str(), 0);
}

void HubClient::setPortMapper(std::unique_ptr<PortMapper> aMapper) {
    portMapper = aMapper ? std::move(aMapper) : std::make_unique<PortMapper>();
}

const std::string& HubClient::Nick() const {
    static const std::string none;
    return connection ? connection->Nick() : none;
}

bool HubClient::Write(const std::string& text) {
    if (!connection || !connection->isMyInfoSent() || connection->isForDel())
        return false;
    return connection->Write(text) > 0;
}

bool HubClient::SendConnectToMe(const std::string& nick) {
    if (mode != Active)
        return SendRevConnectToMe(nick);
    return Write("$ConnectToMe " + nick + " " + externalIp + ":" + str::toStr(tcpPort()) + "|");
}

bool HubClient::SendRevConnectToMe(const std::string& nick) {
    return Write("$RevConnectToMe " + Nick() + " " + nick + "|");
}

void HubClient::setShareSize(uint64_t size) {
    if (connection && size != shareSize)
        connection->setMyInfoChanged();
    shareSize = size;
}

ClientBase* HubClient::registered(const char* name) const {
    return manager ? manager->getClient(name) : nullptr;
}

StatisticClient* HubClient::statisticClient() const {
    return dynamic_cast<StatisticClient*>(registered(STATISTIC_CLIENT));
}

UDPClient* HubClient::udpClient() const {
    return dynamic_cast<UDPClient*>(registered(UDPClient::NAME));
}

ClientBase* HubClient::dcClient() const {
    return registered(DC_CLIENT);
}

PortCheckerInterface* HubClient::portChecker() const {
    return dynamic_cast<PortCheckerInterface*>(registered(PORT_CHECKER));
}

uint16_t HubClient::tcpPort() const {
    auto* listener = dynamic_cast<TCPPortSource*>(dcClient());
    return listener ? listener->getTCPPort() : 0;
}

uint16_t HubClient::udpPort() const {
    UDPClient* udp = udpClient();
    return udp ? udp->getUDPPort() : 0;
}
