#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/time.h>

#include <event2/event.h>

#include "clients/dc/PortCheckTcpReceiver.h"
#include "clients/hub/PortCheckerInterface.h"
#include "netcore/ClientBase.h"

class HubClient;
class LookupThread;
class PortCheckerClient;
class PortCheckerResolver;

// Decides, with the connection mode "auto", between active and passive mode:
// an outside service is asked to send a random text back to the engine's
// client-to-client TCP port and to its UDP search port at the external
// address; the engine is active only when both texts come back.
//
// Threads: registered (Start) on the start-up thread before the loop runs;
// everything else on the loop thread. No locks. The service is looked up
// on a look-up thread of the checker's own (LookupThread), one look-up at a
// time; the requests of a cycle go out when it has been found.
//
// A request (PortCheckerClient) belongs to the check of its protocol: a
// check that is replaced takes its request with it, so a late report of an
// earlier request never settles a later check.
class PortChecker : public ClientBase, public PortCheckerInterface, public PortCheckTcpReceiver {
public:
    // One check: the port, whether the data came back, the data the service
    // must echo, and whether a request is out without its answer.
    struct PortForCheck {
        uint16_t port = 0;
        bool ok = false;
        std::string data;
        bool pending = false;
    };

    // The delays the checker works with; tests shorten them.
    struct Timing {
        timeval period{1800, 0};
        // From the last check request to the start of the checks.
        timeval checkDelay{1, 0};
        // From the start of the checks to a decision without all answers.
        timeval decision{5, 0};
        // How long a request's connection waits for the service.
        timeval answer{3, 0};
    };

    static const char* const NAME; // "PortChecker"
    static constexpr size_t DATA_LENGTH = 36;

    PortChecker();
    ~PortChecker() override;

    void Start() override;
    void Stop() override;

    void setExternalIp(const std::string& ip) override;
    void checkTcpPort(uint16_t port) override;
    void checkUdpPort(uint16_t port) override;
    void returnedUdpData(const std::string& data) override;
    void returnedTcpData(const std::string& data) override;

    void checkPort(const std::string& proto, uint16_t port);
    void checkPorts();
    // A look-up of the service is under way.
    bool findingService() const { return serviceLookup != 0; }
    void returnedData(const std::string& proto, const std::string& data);
    void makeDecision();

    const std::string& getServerName() const { return serverName; }
    uint16_t getServerPort() const { return serverPort; }
    const std::string& getExternalIp() const { return externalIp; }
    const std::map<std::string, PortForCheck>& getChecks() const { return checks; }
    size_t requestsInFlight() const { return requests.size(); }

    // A request has ended; text is its failure report, empty for none.
    void requestEnded(PortCheckerClient* client, const std::string& text);

    void setTiming(const Timing& aTiming) { timing = aTiming; }
    const Timing& getTiming() const { return timing; }
    // Null restores the resolver over the standard name service.
    void setResolver(std::unique_ptr<PortCheckerResolver> aResolver);

    // 36 characters of [0-9a-zA-Z] from rand().
    static std::string randomData();

private:
    static void periodicCallBack(evutil_socket_t fd, short events, void* arg);
    static void scheduleCallBack(evutil_socket_t fd, short events, void* arg);
    static void decisionCallBack(evutil_socket_t fd, short events, void* arg);
    static void reapCallBack(evutil_socket_t fd, short events, void* arg);

    bool autoMode() const;
    void schedule(const timeval& delay);
    void cancel(event*& timeout);
    struct FoundService;
    void findService();
    void serviceFound(const FoundService& found);
    void armDecision();
    void startRequest(const std::string& proto, PortForCheck& check);
    void dropRequest(const std::string& proto);
    void reapLater();
    void reap();
    void decisionTimedOut();
    HubClient* hubClient() const;

    std::map<std::string, PortForCheck> checks;
    event* periodicTimer = nullptr;
    event* checkSchedule = nullptr;
    event* decisionTimeout = nullptr;
    std::string externalIp;
    std::string serverName;
    uint16_t serverPort = 0;

    Timing timing;
    // Shared with a look-up that may still run after it was replaced.
    std::shared_ptr<PortCheckerResolver> resolver;
    std::unique_ptr<LookupThread> lookups;
    uint64_t serviceLookup = 0; // the look-up under way, 0 for none
    bool findAgain = false;     // what it looks for changed meanwhile
    // The request in flight for each protocol, and those that ended and wait
    // to be deleted outside their own callbacks.
    std::map<std::string, std::unique_ptr<PortCheckerClient>> requests;
    std::vector<std::unique_ptr<PortCheckerClient>> ended;
    event* reapTimeout = nullptr;
};
