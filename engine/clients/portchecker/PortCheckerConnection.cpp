/*
 * Sends the check request once the connection is ready and starts the answer time-out. When the
 * time-out fires, the failure is reported before the socket is closed.
 */
#include "clients/portchecker/PortCheckerConnection.h"

#include "clients/portchecker/PortCheckerClient.h"
#include "netcore/str.h"

const char* const PortCheckerConnection::TIMEOUT_REASON = "Timeout";

PortCheckerConnection::PortCheckerConnection(bufferevent* bev, PortCheckerClient* aOwner, uint16_t aPort,
                                             const std::string& aProto, const std::string& aData,
                                             const timeval& anAnswerTimeout)
    : TCPBufferedSocket(bev), owner(aOwner), port(aPort), proto(aProto), data(aData),
      answerTimeout(anAnswerTimeout) {
    SetPriority(PRIORITY);
    setParser(&dcParser);
}

PortCheckerConnection::~PortCheckerConnection() {
    // Detaches the parser member here, because members are destroyed before the base socket.
    setParser(nullptr);
}

std::string PortCheckerConnection::request(const std::string& proto, uint16_t port, const std::string& data) {
    // For example, proto "tcp", port 412 and data "abc" give "GET
    // /checkport/?proto=tcp&port=412&data=$PC%20abc HTTP/1.0", followed by a blank line.
    return "GET /checkport/?proto=" + proto + "&port=" + str::toStr(port) + "&data=$PC%20" + data +
           " HTTP/1.0\r\n\r\n";
}

void PortCheckerConnection::Initialized() {
    Write(request(proto, port, data));
    timeoutAdd(answerTimeout);
}

void PortCheckerConnection::timeoutOccurred() {
    // This report ends the request, so the DeleteConnection that follows ends it without a second
    // report.
    owner->report(PortCheckerClient::CONNECTION_TIMEOUT);
    PrepareToDel(TIMEOUT_REASON);
}
