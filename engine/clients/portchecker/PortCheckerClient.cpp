/*
 * Carries one port-check request. CheckPort copies the request and connects to the address and
 * port the checker found. The connection it builds sends the request. Every way the request can
 * end goes through end(), which reports to the checker at most once. A request that was abandoned,
 * or that ended without a failure, reaches the checker with no text or not at all.
 */
#include "clients/portchecker/PortCheckerClient.h"

#include "clients/portchecker/PortChecker.h"
#include "clients/portchecker/PortCheckerConnection.h"

const char* const PortCheckerClient::NAME = "PortCheckerClient";
const char* const PortCheckerClient::ERROR_CONNECTING = "error connecting";
const char* const PortCheckerClient::CONNECT_FAIL = "connect fail";
const char* const PortCheckerClient::TIMEOUT = "timeout";
const char* const PortCheckerClient::CONNECTION_TIMEOUT = "connection timeout";

PortCheckerClient::PortCheckerClient(PortChecker* aChecker) : ClientBase(NAME), checker(aChecker) {}

void PortCheckerClient::CheckPort(const std::string& aProto, uint16_t aPort, const std::string& aData,
                                  Poller* poller) {
    proto = aProto;
    port = aPort;
    checkData = aData;
    setPoller(poller);
    const std::string& host = checker ? checker->getServerName() : std::string();
    const uint16_t servicePort = checker ? checker->getServerPort() : 0;
    // No service was found: there is nothing to look up or connect to.
    if (!poller || host.empty() || servicePort == 0 || !AddNewConnection(host, servicePort))
        report(ERROR_CONNECTING);
}

Socket* PortCheckerClient::InitConnection(bufferevent* bev) {
    if (ended || !checker)
        return nullptr;
    // The answer time-out comes from the checker's timing, read when the connection is made.
    return new PortCheckerConnection(bev, this, port, proto, checkData, checker->getTiming().answer);
}

void PortCheckerClient::ConnectFail(bufferevent*) {
    report(CONNECT_FAIL);
}

void PortCheckerClient::ConnectionTimeout(bufferevent*) {
    report(TIMEOUT);
}

void PortCheckerClient::ConnectNotStarted(const std::string&) {
    report(ERROR_CONNECTING);
}

// The service closed first (or the time-out closed it, already reported):
// the request ends without a report.
void PortCheckerClient::DeleteConnection(TCPBufferedSocket* sock) {
    // The base class handles the socket first; the empty text then ends the request without a
    // report, and a request that already reported stays silent.
    ClientBase::DeleteConnection(sock);
    end(std::string());
}

void PortCheckerClient::report(const std::string& text) {
    end(text);
}

void PortCheckerClient::end(const std::string& text) {
    if (ended)
        return;
    ended = true;
    // The checker is cleared before requestEnded is called, so a report made again from inside
    // that call returns at once. The checker may move this object into its ended list there, so it
    // is deleted later and never from inside this call.
    if (PortChecker* owner = checker) {
        checker = nullptr;
        owner->requestEnded(this, text);
    }
}
