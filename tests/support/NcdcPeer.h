#pragma once

// A real Direct Connect client as a test peer: ncdc from the system's
// packages, a curses program, run in a pseudo-terminal of its own with a
// session folder the test gives, and driven by typing its commands. It
// listens on 127.0.0.1 only and connects nowhere but where it is told.
// Used only as a peer; nothing here depends on how it works inside.
//
// Every call is made on the test's thread; one thread of this class reads
// the terminal so that ncdc never blocks drawing its screen.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

class NcdcPeer {
public:
    static constexpr const char* PROGRAM = "/usr/bin/ncdc";

    static bool available();

    // Starts ncdc on the session folder dir (made when missing), sharing
    // shareDir in active mode on 127.0.0.1 as nick; ready() tells whether
    // it took every setting.
    NcdcPeer(const std::string& dir, const std::string& nick, const std::string& shareDir);
    // Ends ncdc (SIGTERM, then SIGKILL) and reaps it.
    ~NcdcPeer();

    NcdcPeer(const NcdcPeer&) = delete;
    NcdcPeer& operator=(const NcdcPeer&) = delete;

    bool ready() const { return configured; }

    // Waits until every file in the share is hashed. ncdc tells the hub
    // only the size of what it has hashed, and does not tell it again
    // when hashing ends later: it must be hashed before it joins.
    bool waitHashed() const;

    // Opens the NMDC hub at 127.0.0.1:port; the hub tells when it is on.
    bool join(uint16_t hubPort);

    // ncdc's logs (main, hub, transfers, errors), for a failure message.
    std::string log() const;

private:
    void start();
    bool configure(const std::string& nick, const std::string& shareDir);
    // Types the command and Enter, then waits until the main log shows
    // the answer.
    bool command(const std::string& line, const std::string& answer);
    bool logged(const std::string& text) const;
    void readTerminal();
    void stop();

    std::string dir;
    std::string sharedFolder; // as ncdc names it: absolute, no "/" at the end
    pid_t child = -1;
    int terminal = -1; // the pseudo-terminal's master side
    std::atomic<bool> stopping{false};
    std::thread reader;
    bool configured = false;
};
