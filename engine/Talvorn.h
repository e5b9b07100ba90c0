#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "CriticalSection.h"
#include "Singleton.h"
#include "Thread.h"
#include "netcore/Poller.h"

class StatisticClient;
class PortChecker;
class HubClient;
class DCClient;
class HTTPClient;
class UDPClient;
class Settings;

// The engine: its main event loop, its six clients, and the thread that runs
// the loop.
//
// Threads: the host's thread constructs it and calls quit; the start-up
// thread runs exec, and with it initTracking (which loads the download
// queue, before the loop thread exists), Init and every client's Start;
// the loop thread (this Thread) runs run() and everything the engine does
// while it runs; any thread may read started, getPort and getAuthToken.
// The lock guards port, token, the started and starting flags and the
// client pointers' creation, nothing else.
//
// Port and token are set during Init, before the loop thread exists, and
// started only afterwards, so a host that has seen started() true reads the
// final port and token.
class Talvorn : public Singleton<Talvorn>, public Thread {
public:
    // Makes the configuration folder and its "dump" folder and reads "-c
    // FILE" (the last one wins) from the command line. Nothing runs yet.
    Talvorn(int argc, const char* const* argv);
    // Only after exec has returned.
    ~Talvorn() override;

    // Start-up thread: registers this engine as the running one, loads the
    // settings, creates and starts the clients on the first run only, then
    // runs the loop thread and waits for it. Returns 0 once the loop ended.
    // May be called again after the loop ended without quit ("/exit", an
    // accept error); the clients, port and token of the first run are kept.
    int exec();
    // Any thread but the loop thread: ends the loop and waits for the loop
    // thread. Called before the loop thread runs (even before exec), the
    // exit request stays pending and the loop ends at its first pass; so
    // does the next exec after a quit made once the loop had ended.
    void quit();

    void Init();
    void initTracking();
    // Safe from any thread.
    void exitPoller();

    bool started() const;
    uint16_t getPort() const;
    std::string getAuthToken() const;
    void setPort(uint32_t aPort);
    void setAuthToken(const std::string& aToken);

    // The engine whose exec is running, or null. Never creates one.
    static Talvorn* running() { return runningEngine.load(); }

protected:
    void run() override;

private:
    static void keepUsableDownloadFolder(Settings& settings);
    static bool listsBytesOnTheWayTo(const std::string& folder);
    void readCommandLine(int argc, const char* const* argv);
    void registerRunning();
    void unregisterRunning();
    bool clientsCreated() const;
    void createClients();
    void installPortMapper();
    void registerClients();
    void unregisterClients();

    // The managers that live on the loop thread.
    void startManagers();
    void stopManagers();

    void setStarted(bool value);
    void setStarting(bool value);

    mutable CriticalSection cs;
    uint32_t port = 0;
    std::string authToken;

    std::unique_ptr<StatisticClient> statisticClient;
    std::unique_ptr<PortChecker> portChecker;
    std::unique_ptr<HubClient> hubClient;
    std::unique_ptr<DCClient> dcClient;
    std::unique_ptr<HTTPClient> httpClient;
    std::unique_ptr<UDPClient> udpClient;

    Poller poller;
    bool isStarted = false;
    // Set from the start of exec until the loop thread exists: quit must
    // leave the engine registered meanwhile, since the HTTP client publishes
    // port and token through the registration during Init.
    bool starting = false;

    static std::atomic<Talvorn*> runningEngine;
};

// The engine is registered by exec and reached through this by the clients;
// it is never created on demand (it needs its command line, and a second
// engine would fight the first for the client registry).
template <> inline Talvorn* Singleton<Talvorn>::instance() {
    return Talvorn::running();
}

template <> inline bool Singleton<Talvorn>::hasInstance() {
    return Talvorn::running() != nullptr;
}
