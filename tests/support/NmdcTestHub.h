#pragma once

// The NMDC test hub (tests/nmdc_hub/hub.py) as a child process on 127.0.0.1,
// driven through its control port, and a raw NMDC user that logs into it.
// Both block on the test's thread with bounded waits.

#include <cstdint>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace nmdc_test {

// Bounds every wait on the hub, the control port and the raw user.
const int WAIT_SECONDS = 20;

std::string toHex(const std::string& bytes);
std::string fromHex(const std::string& hex);

class TestHub {
public:
    static const char* const PYTHON; // "/usr/bin/python3"

    // Extra hub.py arguments, e.g. {"--password", "nick:pass"}.
    explicit TestHub(const std::vector<std::string>& args = {});
    ~TestHub();

    TestHub(const TestHub&) = delete;
    TestHub& operator=(const TestHub&) = delete;

    static bool available();
    // False when the hub did not start; port() is then 0.
    bool started() const { return clientPort != 0 && controlFd >= 0; }
    uint16_t port() const { return clientPort; }

    // One control command; its answer lines ("end" not included).
    std::vector<std::string> control(const std::string& command);
    // "ok" answers as true.
    bool ok(const std::string& command) { return firstLine(command) == "ok"; }

    // Waits until the nick has sent its $MyINFO.
    bool online(const std::string& nick, int seconds = WAIT_SECONDS);
    // Waits until `who` sent a command starting with `prefix`.
    bool waitFor(const std::string& who, const std::string& prefix, int seconds = WAIT_SECONDS);
    bool send(const std::string& who, const std::string& bytes);
    bool drop(const std::string& who);
    // The commands `who` sent, each with its "|".
    std::vector<std::string> received(const std::string& who);
    // "conn <id> <nick|-> <state>" lines.
    std::vector<std::string> connections() { return control("conns"); }
    // How many of the connections so far carried that nick.
    int connectionsOf(const std::string& nick);
    // Waits until that many connections carried the nick.
    bool waitConnectionsOf(const std::string& nick, int count, int seconds = WAIT_SECONDS);

private:
    std::string firstLine(const std::string& command);
    bool readLine(std::string& line);

    ChildProcess process;
    int controlFd = -1;
    uint16_t clientPort = 0;
    std::string pending; // control bytes read past the last line
};

// A raw NMDC user on a blocking socket.
class RawUser {
public:
    RawUser(uint16_t hubPort, const std::string& aNick);
    ~RawUser();

    RawUser(const RawUser&) = delete;
    RawUser& operator=(const RawUser&) = delete;

    // $Lock → $Key + $ValidateNick → $Hello → $MyINFO (passive).
    bool login();
    bool send(const std::string& bytes);
    // The next command with its "|"; empty on time-out or close.
    std::string next(int seconds = WAIT_SECONDS);
    // Reads commands until one starts with prefix; that one, or empty.
    std::string waitFor(const std::string& prefix, int seconds = WAIT_SECONDS);

    const std::string& nick() const { return name; }

private:
    int fd = -1;
    std::string name;
    std::string buffer;
};

} // namespace nmdc_test
