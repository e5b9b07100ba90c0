#pragma once

// Hub users that flood one nick with $ConnectToMe naming closed ports, as
// hub accounts do that would keep a real peer's request from being
// followed: each user logs into the test hub and names a port of its own
// address (127.0.5.<n>, as a hub that checks addresses lets it), and a
// thread of the flood's own sends their requests in turn at the rate
// given, until stop() or the time given has passed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "support/NmdcTestHub.h"

namespace nmdc_test {

class ConnectRequestFlood {
public:
    struct Options {
        std::string targetNick;
        int users = 4;
        // The users' nicks: this and their number.
        std::string nickPrefix = "flooder";
        // All users together.
        double perSecond = 10;
        // The flood ends by itself after this.
        std::chrono::seconds longest{120};
    };

    ConnectRequestFlood(uint16_t aHubPort, const Options& anOptions);
    ~ConnectRequestFlood();

    ConnectRequestFlood(const ConnectRequestFlood&) = delete;
    ConnectRequestFlood& operator=(const ConnectRequestFlood&) = delete;

    // Logs the users in and starts sending; false when a user could not
    // log in.
    bool start();
    void stop();
    // Requests sent so far.
    size_t sent() const { return sentCount.load(); }
    // Waits (bounded) until that many requests have been sent.
    bool waitSent(size_t count, std::chrono::seconds limit);

private:
    void run();

    uint16_t hubPort;
    Options options;
    uint16_t closedPort = 0;
    std::vector<std::unique_ptr<RawUser>> users;
    std::thread sender;
    std::mutex mutex;
    std::condition_variable stopped;
    bool stopping = false;
    std::atomic<size_t> sentCount{0};
};

} // namespace nmdc_test
