#include "clients/dc/DCClient.h"

#include <cassert>
#include <new>
#include <vector>

#include "Settings.h"
#include "Util.h"
#include "clients/dc/DCConnection.h"
#include "clients/dc/DownloadManagerInterface.h"
#include "clients/hub/HubClient.h"
#include "netcore/ClientManager.h"
#include "netcore/NetworkAddr.h"
#include "netcore/Poller.h"

namespace {

// The download side of an engine without a download manager.
DownloadManagerInterface nothingToDownload;

const char* const PASSIVE_MODE = "passive";
const uint32_t NUMBER_BOUND = 0x7fff;

} // namespace

const char* const DCClient::NAME = "DCClient";

DCClient::DCClient() : ClientBase(NAME), downloads(&nothingToDownload) {}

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

Socket* DCClient::InitConnection(bufferevent* bev) {
    return new (std::nothrow) DCConnection(bev, this);
}

// A failed outgoing connection is forgotten: the peer asks again.
void DCClient::ConnectFail(bufferevent*) {}

void DCClient::ConnectionTimeout(bufferevent*) {}

void DCClient::DeleteConnection(TCPBufferedSocket* sock) {
    if (auto* connection = dynamic_cast<DCConnection*>(sock)) {
        const std::string nick = connection->Nick();
        if (!nick.empty() && downloads->HasClient(nick))
            downloads->delConnection(connection);
        // A piece the download side did not take back (the connection was
        // not the one registered for its nick) goes back here.
        connection->releaseDownloadChunk();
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
