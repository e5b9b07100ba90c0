#include "clients/hub/HubConnection.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "DCProtokol.h"
#include "Exception.h"
#include "NmdcCharset.h"
#include "Settings.h"
#include "Util.h"
#include "clients/hub/HubClient.h"
#include "clients/hub/PeerConnector.h"
#include "clients/hub/PortCheckerInterface.h"
#include "clients/hub/SearchResultReceiver.h"
#include "clients/udp/UDPClient.h"
#include "netcore/NetworkAddr.h"
#include "netcore/str.h"
#include "search/SearchResult.h"
#include "uploads/UploadManager.h"

namespace {

// The hub and port-checker connections' level among the loop's priorities.
const int HUB_PRIORITY = 2;

const char* const NICK_ALPHABET = "0123456789abcdefghijklmnopqrstuvwxyz_";
const uint32_t NICK_ALPHABET_SIZE = 37;

const char* const NOT_WAIT_LOCK = "Not wait Lock command";
const char* const NOT_WAIT_HELLO = "Not wait Hello command";
const char* const TIMEOUT = "Timeout";

bool uploadsEnabled() {
    return UploadManager::instance()->enabled();
}

uint32_t runningUploads() {
    return UploadManager::instance()->runningUploads();
}

// Share names join folders with "/"; NMDC result names with "\".
std::string nmdcResultName(const std::string& virtualPath) {
    std::string name = virtualPath;
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

// Only a plain dotted IPv4 address; inet_addr would also take "1.2" or a
// lone number.
bool isDottedIpv4(const std::string& text) {
    in_addr parsed;
    return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

} // namespace

HubConnection::HubConnection(bufferevent* bev, HubClient* aHub)
    : TCPBufferedSocket(bev), hub(aHub) {
    // Commands go out one by one ($Search, then $ConnectToMe for its
    // results): with Nagle's algorithm each would wait for the hub's
    // delayed acknowledgement of the one before.
    int one = 1;
    ::setsockopt(FD(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    SetPriority(HUB_PRIORITY);
    setMaxInputBuffer(MAX_INPUT);
    setParser(&dcParser);

    AddHandler("Search", static_cast<ProtoFunction>(&HubConnection::Search));
    AddHandler("Quit", static_cast<ProtoFunction>(&HubConnection::Ignore));
    AddHandler("HubName", static_cast<ProtoFunction>(&HubConnection::HubNameHandler));
    AddHandler("Supports", static_cast<ProtoFunction>(&HubConnection::Ignore));
    AddHandler("OpList", static_cast<ProtoFunction>(&HubConnection::Ignore));
    AddHandler("Lock", static_cast<ProtoFunction>(&HubConnection::Lock));
    AddHandler("Hello", static_cast<ProtoFunction>(&HubConnection::Hello));
    AddHandler("ValidateDenide", static_cast<ProtoFunction>(&HubConnection::ValidateDenide));
    AddHandler("GetPass", static_cast<ProtoFunction>(&HubConnection::GetPass));
    AddHandler("chat", static_cast<ProtoFunction>(&HubConnection::Ignore));
    AddHandler("MyINFO", static_cast<ProtoFunction>(&HubConnection::Ignore));
    AddHandler("SR", static_cast<ProtoFunction>(&HubConnection::SR));
    AddHandler("ConnectToMe", static_cast<ProtoFunction>(&HubConnection::ConnectToMe));
    AddHandler("RevConnectToMe", static_cast<ProtoFunction>(&HubConnection::RevConnectToMe));
    AddHandler("ForceMove", static_cast<ProtoFunction>(&HubConnection::ForceMove));
    AddHandler("UserIP", static_cast<ProtoFunction>(&HubConnection::UserIp));

    std::string configured = Settings::instance()->get(Settings::NICK);
    SetNick(configured.empty() ? getRandomNick() : configured);
}

HubConnection::~HubConnection() {
    stopMyInfoTimer();
}

// The login time-out needs the loop, which the connection has only once
// its client adopted it.
void HubConnection::Initialized() {
    timeoutAdd(hub->getTiming().login);
}

void HubConnection::timeoutOccurred() {
    if (isForDel())
        return;
    if (state != LoggedIn) {
        PrepareToDel(TIMEOUT);
        return;
    }
    if (getBytesRead() == readAtLastCheck)
        Write("|");
    armKeepAlive();
}

void HubConnection::armKeepAlive() {
    readAtLastCheck = getBytesRead();
    timeoutAdd(hub->getTiming().keepAlive);
}

void HubConnection::SetNick(const std::string& aNick) {
    nick = aNick;
    Settings* settings = Settings::instance();
    // Every connection attempt sets it; the file is written only when it
    // changes, on the save runner's thread: the loop never waits for it.
    if (settings->get(Settings::NICK, false) == nick)
        return;
    settings->set(Settings::NICK, nick);
    settings->queueSave();
}

// The engine's Mersenne Twister rather than a generator seeded with the
// time in seconds: two draws within one second (a refused nick and the
// reconnect after it) must not give the same nick.
std::string HubConnection::getRandomNick() {
    const uint32_t length = Util::rand(28) + 28;
    std::string drawn;
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t r = Util::rand();
        if (i % 2 == length % 2)
            drawn += NICK_ALPHABET[r % NICK_ALPHABET_SIZE];
    }
    return drawn;
}

// ------------------------------------------------------------------ login

void HubConnection::Lock(IParser::ParsedCommandBase* command) {
    if (state != WaitLock) {
        PrepareToDel(NOT_WAIT_LOCK);
        return;
    }
    const std::string key = DCProtokol::Key(static_cast<DCParser::LockCommand*>(command)->lock);
    if (key.empty()) {
        PrepareToDel(DCProtokol::INVALID_LOCK);
        return;
    }
    Write(key + DCProtokol::ValidateNick(nick));
    state = WaitHello;
}

// Hubs announce every user who joins with $Hello; only the own nick's
// matters here.
void HubConnection::Hello(IParser::ParsedCommandBase* command) {
    if (static_cast<DCParser::HelloCommand*>(command)->nick != nick)
        return;
    if (state != WaitHello) {
        PrepareToDel(NOT_WAIT_HELLO);
        return;
    }
    state = LoggedIn;
    myInfoChanged = true;
    if (!myInfoTimer)
        startMyInfoTimer(hub->getTiming().firstMyInfo);
    armKeepAlive();
}

void HubConnection::ValidateDenide(IParser::ParsedCommandBase*) {
    refuseNick("ValidateDenide");
}

// No password is ever sent: a registered nick is given up like a taken one.
void HubConnection::GetPass(IParser::ParsedCommandBase*) {
    refuseNick("GetPass");
}

// The next connection finds the setting empty and draws a new nick. The
// file follows on the save runner's thread; the close does not wait for it.
void HubConnection::refuseNick(const std::string& reason) {
    Settings* settings = Settings::instance();
    settings->set(Settings::NICK, std::string());
    settings->queueSave();
    PrepareToDel(reason);
}

void HubConnection::HubNameHandler(IParser::ParsedCommandBase* command) {
    hubName = static_cast<DCParser::HubNameCommand*>(command)->hubName;
}

void HubConnection::Ignore(IParser::ParsedCommandBase*) {}

// ---------------------------------------------------------------- $MyINFO

void HubConnection::myInfoCallBack(evutil_socket_t, short, void* arg) {
    static_cast<HubConnection*>(arg)->myInfoTick();
}

void HubConnection::myInfoTick() {
    if (state != LoggedIn || !myInfoChanged || isForDel())
        return;
    // Announcing before the port check has decided would tell the hub a
    // mode that may not hold; the tick simply comes again.
    if (hub->Mode() == HubClient::Undetermined)
        return;
    const auto slots = static_cast<uint32_t>(Settings::instance()->get(Settings::UPLOAD_SLOTS));
    myInfo = DCProtokol::MyINFO(nick, hub->ClientDescription(), hub->ClientName(),
                                HubClient::CLIENT_VERSION, hub->Mode(), slots, hub->ShareSize());
    Write(myInfo);
    myInfoChanged = false;
    myInfo.clear();
    if (myInfoSent)
        return;
    myInfoSent = true;
    stopMyInfoTimer();
    startMyInfoTimer(hub->getTiming().myInfoRepeat);
}

void HubConnection::startMyInfoTimer(const timeval& interval) {
    myInfoTimer = getPoller()->timerAdd(interval, &HubConnection::myInfoCallBack, this);
}

void HubConnection::stopMyInfoTimer() {
    if (myInfoTimer && getPoller())
        getPoller()->timerDel(myInfoTimer);
    myInfoTimer = nullptr;
}

// ----------------------------------------------------------------- search

void HubConnection::Search(IParser::ParsedCommandBase* command) {
    const auto& search = *static_cast<DCParser::SearchCommand*>(command);
    if (state != LoggedIn || !uploadsEnabled() || isOwnSearch(search))
        return;
    const bool passive = search.passive != 0;
    UDPClient* udp = nullptr;
    if (passive) {
        // Two passive users cannot connect to each other.
        if (hub->Mode() != HubClient::Active || !myInfoSent)
            return;
    } else {
        if (search.searcherAddress.Ip() == -1 || search.searcherAddress.Port() == 0)
            return;
        if (!(udp = hub->udpClient()))
            return;
    }

    std::vector<ShareIndex::ShareInfo> hits;
    try {
        hits = hub->getShareQuery()(search.pattern, search.fileType);
    } catch (const Exception&) {
        return; // a share that cannot answer now answers nothing
    } catch (const std::exception&) {
        return;
    }
    if (hits.size() > MAX_RESULTS)
        hits.resize(MAX_RESULTS);

    const auto slots = static_cast<uint32_t>(Settings::instance()->get(Settings::UPLOAD_SLOTS));
    const std::string address = hubAddress();
    for (const ShareIndex::ShareInfo& hit : hits) {
        SearchResult result;
        result.setAnswerNick(nick);
        result.setFreeSlots(freeSlots(slots));
        result.setResultName(nmdcResultName(hit.virtualPath));
        result.setSearchingNick(search.nick);
        result.setSlots(slots);
        const bool isFile = hit.path.type() == Path::TYPE_FILE;
        result.setType(isFile ? Path::TYPE_FILE : Path::TYPE_DIR);
        result.setTypeStr(hit.path.typeStr());
        if (isFile) {
            result.setSize(static_cast<int64_t>(hit.size));
            result.setTTH(hit.tth);
        }
        if (passive)
            Write(result.toSR(nick, hubName, address, search.nick));
        else
            udp->SendTo(result.toSR(nick, hubName, address, std::string()),
                        static_cast<uint32_t>(search.searcherAddress.Ip()),
                        search.searcherAddress.Port());
    }
}

// A hub echoes the engine's own searches back to it: passive ones under its
// nick, active ones with its external address and UDP port.
bool HubConnection::isOwnSearch(const DCParser::SearchCommand& search) const {
    if (search.passive)
        return search.nick == nick;
    const NetworkAddr own(hub->getExternalIp(), hub->udpPort());
    return own.Ip() != -1 && own.Ip() == search.searcherAddress.Ip() &&
           own.Port() == search.searcherAddress.Port();
}

uint32_t HubConnection::freeSlots(uint32_t slots) const {
    const uint32_t running = runningUploads();
    return running >= slots ? 0 : slots - running;
}

std::string HubConnection::hubAddress() const {
    return remoteAddr().toStr(true);
}

// ---------------------------------------------------------- search results

SearchResult HubConnection::makeSearchResult(const DCParser::SRCommand& command) {
    SearchResult result;
    result.setAnswerNick(NmdcCharset::toUtf8(command.answerNick));
    result.setResultName(NmdcCharset::toUtf8(command.resultName));
    result.setSearchingNick(NmdcCharset::toUtf8(command.searchingNick));
    result.setFreeSlots(static_cast<uint32_t>(std::max<int32_t>(command.freeSlots, 0)));
    result.setSlots(static_cast<uint32_t>(std::max<int32_t>(command.slots, 0)));
    const bool isFile = command.type == Path::TYPE_FILE;
    result.setType(isFile ? Path::TYPE_FILE : Path::TYPE_DIR);
    if (isFile) {
        result.setSize(command.fileSize);
        result.setTTH(TTHValue(command.tthText));
    }
    // A file needs its TTH to be fetched; a folder only its name.
    result.setValid(!isFile || result.getTTH().Valid());
    return result;
}

void HubConnection::SR(IParser::ParsedCommandBase* command) {
    if (SearchResultReceiver* receiver = hub->getSearchResultReceiver())
        receiver->SearchResultReceived(
            makeSearchResult(*static_cast<DCParser::SRCommand*>(command)));
}

// -------------------------------------------------------- connect requests

// The usual $ConnectToMe does not name its sender: the address it names
// stands for it, port and all (users behind one NAT address differ in
// their ports). On a hub that checks the address a user can name only its
// own; elsewhere a flood naming many addresses still meets the budget for
// all.
void HubConnection::ConnectToMe(IParser::ParsedCommandBase* command) {
    const NetworkAddr& peer = static_cast<DCParser::ConnectToMeCommand*>(command)->peerAddress;
    if (state != LoggedIn || peer.Ip() == -1 || peer.Port() == 0)
        return;
    auto* peers = dynamic_cast<PeerConnector*>(hub->dcClient());
    if (!peers || !hub->takeConnectToMe(peer.toStr(true)))
        return;
    // The client-to-client side decides whether it may follow the request
    // (its limits); a refused or failed connect is dropped there.
    peers->connectToPeer(peer);
}

// Only an active engine can be connected to. A passive one must not answer
// with a $RevConnectToMe of its own: two passive engines would ask each
// other without end. Each answer is a line to the hub, so answers are
// bounded like the connects a $ConnectToMe makes, by the sender's nick.
void HubConnection::RevConnectToMe(IParser::ParsedCommandBase* command) {
    const auto& request = *static_cast<DCParser::RevConnectToMeCommand*>(command);
    if (state != LoggedIn || request.nick.empty() || hub->Mode() != HubClient::Active)
        return;
    if (hub->takeRevConnectToMe(request.nick))
        hub->SendConnectToMe(request.nick);
}

void HubConnection::ForceMove(IParser::ParsedCommandBase* command) {
    const auto& move = *static_cast<DCParser::ForceMoveCommand*>(command);
    if (move.host.empty())
        return;
    const uint16_t port = move.port ? move.port : DCParser::DEFAULT_HUB_PORT;
    PrepareToDel("ForceMove to " + move.host + ":" + str::toStr(port));
    hub->redirect(move.host, port);
}

// Hubs send $UserIP for other users too, and with "UserIP2" as
// "nick ip$$"; only the own address, as a plain IPv4 address, is taken.
void HubConnection::UserIp(IParser::ParsedCommandBase* command) {
    const auto& userIp = *static_cast<DCParser::UserIPCommand*>(command);
    if (userIp.nick != nick)
        return;
    const std::string ip = userIp.ipText.substr(0, userIp.ipText.find("$$"));
    if (!isDottedIpv4(ip))
        return;
    hub->setExternalIp(ip);
    if (PortCheckerInterface* checker = hub->portChecker())
        checker->setExternalIp(ip);
}
