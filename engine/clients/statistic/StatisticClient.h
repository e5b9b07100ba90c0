#pragma once

#include <cstdint>
#include <sys/time.h>

#include <event2/event.h>

#include "netcore/ClientBase.h"

// Usage figures of this engine: when the hub connection was made and lost,
// and how many bytes were downloaded and uploaded. The hourly report hook
// sends and stores nothing; no figure leaves the engine.
//
// Registered and started on the start-up thread; every other call comes on
// the loop thread. No locks.
class StatisticClient : public ClientBase {
public:
    StatisticClient();
    ~StatisticClient() override;

    void Start() override;
    void Stop() override;

    void hubConnected();
    void hubDisconnected();
    void addDownloadedBytes(uint64_t bytes) { downloadedBytes += bytes; }
    void addUploadedBytes(uint64_t bytes) { uploadedBytes += bytes; }

    // The hourly report hook; it reports nothing.
    void sendNetstat();

    timeval getHubConnectTime() const { return hubConnectTime; }
    timeval getHubDisconnectTime() const { return hubDisconnectTime; }
    uint64_t getDownloadedBytes() const { return downloadedBytes; }
    uint64_t getUploadedBytes() const { return uploadedBytes; }

private:
    static void onHourlyTimer(evutil_socket_t fd, short events, void* arg);
    void removeTimer();

    timeval hubConnectTime{};
    timeval hubDisconnectTime{};
    event* hourlyTimer = nullptr;
    uint64_t downloadedBytes = 0;
    uint64_t uploadedBytes = 0;
};
