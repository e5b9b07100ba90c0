#include "clients/portchecker/PortChecker.h"

#include <cstdlib>

#include "Settings.h"
#include "clients/hub/HubClient.h"
#include "clients/portchecker/PortCheckerClient.h"
#include "clients/portchecker/PortCheckerResolver.h"
#include "netcore/ClientManager.h"
#include "netcore/LookupThread.h"
#include "netcore/Poller.h"

const char* const PortChecker::NAME = "PortChecker";

namespace {

const char* const TCP = "tcp";
const char* const UDP = "udp";
const char* const AUTO_MODE = "auto";
const char* const DATA_ALPHABET = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
const int DATA_ALPHABET_SIZE = 62;
const timeval AT_ONCE{0, 1};
const timeval NEXT_PASS{0, 0};

} // namespace

PortChecker::PortChecker() : ClientBase(NAME), resolver(std::make_unique<PortCheckerResolver>()) {}

PortChecker::~PortChecker() {
    Stop();
}

void PortChecker::Start() {
    if (!_poller || periodicTimer || !autoMode())
        return;
    periodicTimer = _poller->timerAdd(timing.period, &PortChecker::periodicCallBack, this);
}

// Requests go with the loop they run on; a later Start is handed a loop
// again by the registry.
void PortChecker::Stop() {
    lookups.reset();
    serviceLookup = 0;
    findAgain = false;
    if (_poller) {
        if (periodicTimer)
            _poller->timerDel(periodicTimer);
        periodicTimer = nullptr;
        cancel(checkSchedule);
        cancel(decisionTimeout);
        cancel(reapTimeout);
    }
    requests.clear();
    ended.clear();
    for (auto& entry : checks)
        entry.second.pending = false;
    _poller = nullptr;
}

bool PortChecker::autoMode() const {
    return Settings::instance()->get(Settings::CONNECTION_MODE) == AUTO_MODE;
}

void PortChecker::setResolver(std::unique_ptr<PortCheckerResolver> aResolver) {
    resolver = aResolver ? std::move(aResolver) : std::make_unique<PortCheckerResolver>();
}

// ---------------------------------------------------------------- schedule

void PortChecker::setExternalIp(const std::string& ip) {
    externalIp = ip;
    if (autoMode())
        schedule(AT_ONCE);
}

void PortChecker::checkTcpPort(uint16_t port) {
    checkPort(TCP, port);
}

void PortChecker::checkUdpPort(uint16_t port) {
    checkPort(UDP, port);
}

void PortChecker::checkPort(const std::string& proto, uint16_t port) {
    if (!autoMode())
        return;
    dropRequest(proto);
    PortForCheck check;
    check.port = port;
    checks[proto] = check;
    schedule(timing.checkDelay);
}

void PortChecker::schedule(const timeval& delay) {
    if (!_poller)
        return;
    cancel(checkSchedule);
    checkSchedule = _poller->timeoutAdd(delay, &PortChecker::scheduleCallBack, this);
}

void PortChecker::cancel(event*& timeout) {
    if (timeout && _poller)
        _poller->timeoutDel(timeout);
    timeout = nullptr;
}

void PortChecker::periodicCallBack(evutil_socket_t, short, void* arg) {
    static_cast<PortChecker*>(arg)->checkPorts();
}

void PortChecker::scheduleCallBack(evutil_socket_t, short, void* arg) {
    static_cast<PortChecker*>(arg)->checkPorts();
}

// ------------------------------------------------------------------ checks

// A check that is still pending from an earlier cycle is left alone; the
// others wait for the service, and their requests go out once it is found.
// The decision time-out runs from here too, so a service that cannot be
// found in time leaves the engine passive instead of undecided.
void PortChecker::checkPorts() {
    cancel(checkSchedule);
    if (!_poller)
        return;
    for (auto& entry : checks) {
        PortForCheck& check = entry.second;
        if (check.pending)
            continue;
        dropRequest(entry.first);
        check.pending = true;
        check.ok = false;
        check.data.clear();
    }
    armDecision();
    if (findingService())
        findAgain = true;
    else
        findService();
}

void PortChecker::armDecision() {
    cancel(decisionTimeout);
    decisionTimeout = _poller->timeoutAdd(timing.decision, &PortChecker::decisionCallBack, this);
}

// What the look-up found: the port (0 for no service), the address to
// connect to, and whether the local service was all there was to try.
struct PortChecker::FoundService {
    uint16_t port = 0;
    std::string address;
    bool localOnly = false;
};

// The service is connected to by the address found here, so the request
// itself looks up no name. The look-up thread reads only what is copied
// into the work: the settings are read here, on the loop thread.
void PortChecker::findService() {
    Settings* settings = Settings::instance();
    const std::string fallbackName = settings->get(Settings::PORT_CHECKER_HOST);
    const auto fallbackPort = static_cast<uint16_t>(settings->get(Settings::PORT_CHECKER_PORT));
    const std::string ip = externalIp;
    std::shared_ptr<PortCheckerResolver> finder = resolver;
    auto found = std::make_shared<FoundService>();
    auto work = [found, finder, ip, fallbackName, fallbackPort] {
        std::string name;
        found->localOnly = ip.empty();
        if (found->localOnly) {
            found->port = finder->checkLocal(name);
        } else {
            found->port = finder->resolve(ip, name);
            if (found->port == 0) {
                name = fallbackName;
                found->port = fallbackPort;
            }
        }
        if (found->port)
            found->address = finder->addressOf(name);
    };
    if (!lookups)
        lookups = std::make_unique<LookupThread>(*_poller);
    serviceLookup = lookups->post(work, [this, found] { serviceFound(*found); });
    if (serviceLookup == 0) {
        // No thread for the look-up: no service, the requests fail.
        FoundService none;
        none.localOnly = ip.empty();
        serviceFound(none);
    }
}

void PortChecker::serviceFound(const FoundService& found) {
    serviceLookup = 0;
    if (findAgain) {
        // The external address or the checks changed while this look-up
        // ran: look again with what is known now.
        findAgain = false;
        findService();
        return;
    }
    if (found.localOnly && found.port == 0) {
        // No service can be reached: passive now; the requests below fail
        // and settle the checks.
        if (HubClient* hub = hubClient())
            hub->Mode(HubClient::Passive);
    }
    serverName = found.port ? found.address : std::string();
    serverPort = found.port;
    // Every check that has not had its request yet: this cycle's, and one
    // a port change added meanwhile.
    for (auto& entry : checks)
        if (entry.second.data.empty())
            startRequest(entry.first, entry.second);
    armDecision();
}

void PortChecker::startRequest(const std::string& proto, PortForCheck& check) {
    dropRequest(proto);
    check.data = randomData();
    check.pending = true;
    check.ok = false;
    auto request = std::make_unique<PortCheckerClient>(this);
    PortCheckerClient* client = request.get();
    requests[proto] = std::move(request);
    // A request that cannot start reports at once, from inside this call.
    client->CheckPort(proto, check.port, check.data, _poller);
}

std::string PortChecker::randomData() {
    std::string data;
    data.reserve(DATA_LENGTH);
    for (size_t i = 0; i < DATA_LENGTH; ++i)
        data += DATA_ALPHABET[std::rand() % DATA_ALPHABET_SIZE];
    return data;
}

// ----------------------------------------------------------------- answers

void PortChecker::returnedTcpData(const std::string& data) {
    returnedData(TCP, data);
}

void PortChecker::returnedUdpData(const std::string& data) {
    returnedData(UDP, data);
}

// An answer for a protocol that has no check (a stray $PC, or any $PC
// outside "auto") decides nothing.
void PortChecker::returnedData(const std::string& proto, const std::string& data) {
    auto found = checks.find(proto);
    if (found == checks.end())
        return;
    PortForCheck& check = found->second;
    // Its request has not gone out yet (the service is still being looked
    // up): there is nothing this could answer.
    if (check.data.empty())
        return;
    check.pending = false;
    if (!check.data.empty() && data == check.data)
        check.ok = true;
    makeDecision();
}

void PortChecker::requestEnded(PortCheckerClient* client, const std::string& text) {
    auto found = requests.find(client->protocol());
    if (found == requests.end() || found->second.get() != client)
        return;
    const std::string proto = client->protocol();
    ended.push_back(std::move(found->second));
    requests.erase(found);
    reapLater();
    if (!text.empty())
        returnedData(proto, text);
}

void PortChecker::decisionCallBack(evutil_socket_t, short, void* arg) {
    static_cast<PortChecker*>(arg)->decisionTimedOut();
}

void PortChecker::decisionTimedOut() {
    cancel(decisionTimeout);
    for (auto& entry : checks)
        entry.second.pending = false;
    makeDecision();
}

void PortChecker::makeDecision() {
    if (!autoMode())
        return;
    HubClient* hub = hubClient();
    for (const auto& entry : checks) {
        if (entry.second.pending)
            return;
        if (!entry.second.ok) {
            if (hub)
                hub->Mode(HubClient::Passive);
            cancel(decisionTimeout);
            return;
        }
    }
    if (hub)
        hub->Mode(HubClient::Active);
    cancel(decisionTimeout);
}

HubClient* PortChecker::hubClient() const {
    return manager ? dynamic_cast<HubClient*>(manager->getClient(HubClient::NAME)) : nullptr;
}

// ---------------------------------------------------------------- requests

// The replaced request ends silently; its connection closes when it is
// deleted.
void PortChecker::dropRequest(const std::string& proto) {
    auto found = requests.find(proto);
    if (found == requests.end())
        return;
    found->second->abandon();
    ended.push_back(std::move(found->second));
    requests.erase(found);
    reapLater();
}

void PortChecker::reapLater() {
    if (reapTimeout || !_poller)
        return;
    reapTimeout = _poller->timeoutAdd(NEXT_PASS, &PortChecker::reapCallBack, this);
}

void PortChecker::reapCallBack(evutil_socket_t, short, void* arg) {
    static_cast<PortChecker*>(arg)->reap();
}

void PortChecker::reap() {
    cancel(reapTimeout);
    ended.clear();
}
