#pragma once

#include <cstdint>
#include <string>

#include "netcore/ClientBase.h"

class PortChecker;

// Carries one port-check request: connects to the service the checker has
// found, hands the connection its request and reports a failure back to the
// checker as the data of the check. Made by the checker for one request,
// never registered; it runs on the checker's loop and is deleted by the
// checker (never from inside its own callbacks) once it has ended.
class PortCheckerClient : public ClientBase {
public:
    static const char* const NAME;               // "PortCheckerClient"
    static const char* const ERROR_CONNECTING;   // "error connecting"
    static const char* const CONNECT_FAIL;       // "connect fail"
    static const char* const TIMEOUT;            // "timeout"
    static const char* const CONNECTION_TIMEOUT; // "connection timeout"

    explicit PortCheckerClient(PortChecker* aChecker);

    void Start() override {}
    void Stop() override {}
    Socket* InitConnection(bufferevent* bev) override;
    void ConnectFail(bufferevent* bev) override;
    void ConnectionTimeout(bufferevent* bev) override;
    void ConnectNotStarted(const std::string& host) override;
    using ClientBase::DeleteConnection;
    void DeleteConnection(TCPBufferedSocket* sock) override;

    // Starts the request to the checker's service over the given loop.
    void CheckPort(const std::string& aProto, uint16_t aPort, const std::string& aData, Poller* poller);

    // A failure of this request, reported at most once; the request ends.
    void report(const std::string& text);
    // The checker no longer wants to hear from this request.
    void abandon() { checker = nullptr; }

    const std::string& protocol() const { return proto; }
    const std::string& data() const { return checkData; }

private:
    void end(const std::string& text);

    PortChecker* checker;
    uint16_t port = 0;
    std::string proto;
    std::string checkData;
    bool ended = false;
};
