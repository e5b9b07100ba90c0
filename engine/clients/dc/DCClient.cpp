#include "clients/dc/DCClient.h"

#include <algorithm>
#include <cassert>
#include <new>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "Settings.h"
#include "Util.h"
#include "clients/dc/DCConnection.h"
#include "clients/dc/DownloadManagerInterface.h"
#include "clients/hub/HubClient.h"
#include "netcore/ClientManager.h"
#include "netcore/DescriptorLimit.h"
#include "netcore/NetworkAddr.h"
#include "netcore/Poller.h"
#include "netcore/TimeUtils.h"

namespace {

// The download side of an engine without a download manager.
DownloadManagerInterface nothingToDownload;

const char* const PASSIVE_MODE = "passive";
const uint32_t NUMBER_BOUND = 0x7fff;

bool peerIpv4(int fd, uint32_t& ip) {
    sockaddr_in sin;
    socklen_t len = sizeof(sin);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0 || sin.sin_family != AF_INET)
        return false;
    ip = ntohl(sin.sin_addr.s_addr);
    return true;
}

} // namespace

const char* const DCClient::NAME = "DCClient";

DCClient::DCClient()
    : ClientBase(NAME), downloads(&nothingToDownload) {}

DCClient::~DCClient() {
    std::vector<TCPBufferedSocket*> left;
    for (const auto& entry : connections)
        if (auto* sock = dynamic_cast<TCPBufferedSocket*>(entry.second))
            left.push_back(sock);
    for (TCPBufferedSocket* sock : left)
        DeleteConnection(sock);
    closeListener();
}

void DCClient::Start() {
    if (Settings::instance()->get(Settings::CONNECTION_MODE) == PASSIVE_MODE)
        return;
    const int32_t port = Settings::instance()->get(Settings::TCP_PORT);
    const bool valid = port >= 0 && port <= 65535;
    if (!valid || !InitTCPPort(static_cast<uint16_t>(port)))
        fallBackToPassive();
}

void DCClient::Stop() {}

void DCClient::fallBackToPassive() {
    if (!manager)
        return;
    if (auto* hub = dynamic_cast<HubClient*>(manager->getClient(HubClient::NAME)))
        hub->Mode(HubClient::Passive);
}

bool DCClient::InitTCPPort(uint16_t port) {
    if (!_poller)
        return false;
    const NetworkAddr bind(Settings::instance()->get(Settings::BIND_ADDRESS), 0);
    const uint32_t ip = bind.Ip() == -1 ? 0 : static_cast<uint32_t>(bind.Ip());
    evconnlistener* opened = _poller->AddTCPListener(ip, port, this);
    if (!opened && port != 0)
        opened = _poller->AddTCPListener(ip, 0, this);
    if (!opened)
        return false;
    const int fd = Poller::GetTCPListenerFd(opened);
    assert(fd >= 0 && "listener descriptor");
    closeListener();
    listener = opened;
    NetworkAddr local;
    Socket::GetLocalAddr(fd, &local);
    boundPort = local.Port();
    return true;
}

void DCClient::closeListener() {
    if (listener && _poller)
        _poller->CloseTCPListener(listener);
    listener = nullptr;
    boundPort = 0;
}

// An outgoing connection was counted when its connect started; an
// accepted one is counted here, or closed at once when it may not be kept
// (the loop closes a declined socket).
Socket* DCClient::InitConnection(bufferevent* bev) {
    uint32_t ip;
    DCConnection::Origin origin = DCConnection::Outgoing;
    auto pending = pendingConnects.find(bev);
    if (pending != pendingConnects.end()) {
        ip = pending->second;
        pendingConnects.erase(pending);
    } else {
        origin = DCConnection::Incoming;
        const int fd = static_cast<int>(bufferevent_getfd(bev));
        if (!peerIpv4(fd, ip) || DescriptorLimit::nearLimit(fd, limits.reserveDescriptors) || !admitIncoming(ip))
            return nullptr;
        count(incomingFrom, ip);
    }
    auto* connection = new (std::nothrow) DCConnection(bev, this, origin);
    if (!connection) {
        uncount(origin == DCConnection::Incoming ? incomingFrom : outgoingTo, ip);
        return nullptr;
    }
    peers[connection] = Counted{connection, ip};
    ++(origin == DCConnection::Incoming ? incomingOpen : outgoingOpen);
    return connection;
}

bool DCClient::connectToPeer(const NetworkAddr& peer) {
    if (!_poller || peer.Ip() == -1 || peer.Port() == 0)
        return false;
    const auto ip = static_cast<uint32_t>(peer.Ip());
    if (!withinOutgoingLimits(ip))
        return false;
    bufferevent* bev = _poller->Connect(peer.Ip(), peer.Port(), nullptr, this);
    if (!bev)
        return false;
    if (DescriptorLimit::nearLimit(static_cast<int>(bufferevent_getfd(bev)), limits.reserveDescriptors)) {
        _poller->cancelConnect(bev);
        return false;
    }
    pendingConnects[bev] = ip;
    count(outgoingTo, ip);
    return true;
}

bool DCClient::withinOutgoingLimits(uint32_t ip) const {
    return outgoingCount() < limits.outgoing && countOf(outgoingTo, ip) < limits.perAddress;
}

bool DCClient::admitIncoming(uint32_t ip) {
    if (countOf(incomingFrom, ip) >= limits.perAddress)
        return false;
    return incomingOpen < limits.incoming || evictForIncoming(ip);
}

// Runs for each accept past the cap: one pass over the incoming
// connections, with no system call but one FIONREAD for a connection that
// seems silent. The victim is deleted at once: its descriptor is free
// before the new connection is kept.
bool DCClient::evictForIncoming(uint32_t ip) {
    DCConnection* victim = givesWayFirst(ip);
    if (!victim)
        return false;
    victim->PrepareToDel(DCConnection::EVICTED);
    DeleteConnection(victim);
    return true;
}

DCClient::Readiness DCClient::readinessOf(const DCConnection& connection) {
    if (connection.origin() != DCConnection::Incoming || connection.isForDel())
        return Never;
    if (connection.State() == DCConnection::Decided)
        return connection.waitsForRequest() ? WaitsForRequest : Never;
    if (!connection.heardFrom())
        return Silent;
    // Bytes not read yet may hold whole commands (a downloader sends its
    // handshake at once): such a connection counts as one that sent them.
    return connection.sentACommand() || !connection.wasRead() ? MidHandshake : NoCommandYet;
}

// The choice counts a peer as silent only once its connection is looked at:
// one accepted earlier in this loop turn has not been read, and its
// handshake (sent at once by a downloader) would otherwise make it the
// first to go under a flood of connections that each sent a byte. Each
// look either confirms the choice or counts one more connection as heard,
// so the search runs again at most once per connection.
DCConnection* DCClient::givesWayFirst(uint32_t ip) {
    const timeval now = _poller ? _poller->CurrentTime() : Poller::GetCurrentTime();
    for (;;) {
        DCConnection* found = givesWayFirstAsHeard(ip, now).connection;
        if (!found || found->heardFrom() || !found->heardFromNow())
            return found;
    }
}

// Addresses are compared by what they hold: the newcomer's would hold
// `newcomerHolds + 1` with it. An address holding more than that gives up
// any connection that may go; one holding exactly that (or the newcomer's
// own) only one that leaves the counts where they were without taking a
// peer's place it is using: not yet through its handshake, or waiting for
// a request for Timing::idleGivesWay. Fewer: none, so a peer alone at its
// address stays whatever a flood's addresses do.
DCClient::Candidate DCClient::givesWayFirstAsHeard(uint32_t ip, timeval now) const {
    const size_t newcomerHolds = countOf(incomingFrom, ip);
    const double idleGivesWay = toDouble(timing.idleGivesWay);
    Candidate found;
    for (const auto& entry : peers) {
        DCConnection* connection = entry.second.connection;
        Candidate candidate;
        candidate.readiness = readinessOf(*connection);
        if (candidate.readiness == Never)
            continue;
        candidate.addressHolds = countOf(incomingFrom, entry.second.ip);
        const bool swap = entry.second.ip == ip || candidate.addressHolds == newcomerHolds + 1;
        if (!swap && candidate.addressHolds <= newcomerHolds + 1)
            continue;
        const bool waits = candidate.readiness == WaitsForRequest;
        candidate.since = waits ? connection->waitingSince() : connection->getConnectTime();
        if (swap && waits && toDouble(now - candidate.since) < idleGivesWay)
            continue;
        candidate.connection = connection;
        if (!found.connection || givesWayBefore(candidate, found))
            found = candidate;
    }
    return found;
}

// The address that holds more goes first; within one count, a connection
// that has sent nothing before one that has sent no whole command, before
// one in the middle of its handshake, before one that waits for a request:
// under a flood of silent connections, evicted as fast as the loop
// accepts, a peer's handshake (which waits for a round trip through the
// peer) would otherwise have to finish within the few milliseconds the
// next accepts take. Among one kind, the oldest (or the one that has
// waited longest) goes first; the loop's clock ticks in milliseconds, so
// of two in the same tick the one accepted first goes.
bool DCClient::givesWayBefore(const Candidate& one, const Candidate& other) {
    if (one.addressHolds != other.addressHolds)
        return one.addressHolds > other.addressHolds;
    if (one.readiness != other.readiness)
        return one.readiness > other.readiness;
    if (!(one.since == other.since))
        return one.since < other.since;
    return one.connection->getConnectTime() < other.connection->getConnectTime();
}

// A token bucket: a burst of requests is followed at once up to its size,
// a steady stream at the refill rate; the rest are dropped.
void DCClient::setLimits(const Limits& aLimits) {
    limits = aLimits;
}

size_t DCClient::connectionsWith(uint32_t ip) const {
    return countOf(incomingFrom, ip) + countOf(outgoingTo, ip);
}

size_t DCClient::countOf(const AddressCounts& counts, uint32_t ip) {
    auto found = counts.find(ip);
    return found == counts.end() ? 0 : found->second;
}

void DCClient::count(AddressCounts& counts, uint32_t ip) {
    ++counts[ip];
}

void DCClient::uncount(AddressCounts& counts, uint32_t ip) {
    auto found = counts.find(ip);
    if (found != counts.end() && --found->second == 0)
        counts.erase(found);
}

void DCClient::forgetConnect(bufferevent* bev) {
    auto pending = pendingConnects.find(bev);
    if (pending == pendingConnects.end())
        return;
    uncount(outgoingTo, pending->second);
    pendingConnects.erase(pending);
}

// A failed outgoing connection is forgotten: the peer asks again.
void DCClient::ConnectFail(bufferevent* bev) {
    forgetConnect(bev);
}

void DCClient::ConnectionTimeout(bufferevent* bev) {
    forgetConnect(bev);
}

void DCClient::DeleteConnection(TCPBufferedSocket* sock) {
    if (auto* connection = dynamic_cast<DCConnection*>(sock)) {
        const std::string nick = connection->Nick();
        if (!nick.empty() && downloads->HasClient(nick))
            downloads->delConnection(connection);
        // A piece the download side did not take back (the connection was
        // not the one registered for its nick) goes back here.
        connection->releaseDownloadChunk();
    }
    auto counted = peers.find(sock);
    if (counted != peers.end()) {
        const bool incoming = counted->second.connection->origin() == DCConnection::Incoming;
        uncount(incoming ? incomingFrom : outgoingTo, counted->second.ip);
        --(incoming ? incomingOpen : outgoingOpen);
        peers.erase(counted);
    }
    ClientBase::DeleteConnection(sock);
}

void DCClient::setDownloadManager(DownloadManagerInterface* aManager) {
    downloads = aManager ? aManager : &nothingToDownload;
}

std::string DCClient::ownNick() const {
    if (!manager)
        return std::string();
    auto* hub = dynamic_cast<HubClient*>(manager->getClient(HubClient::NAME));
    return hub ? hub->Nick() : std::string();
}

uint32_t DCClient::drawNumber() const {
    return numberSource ? numberSource() % NUMBER_BOUND : Util::rand(NUMBER_BOUND);
}
