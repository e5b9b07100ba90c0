#include "StatisticClient.h"

#include "netcore/Poller.h"

StatisticClient::StatisticClient() : ClientBase("StatisticClient") {}

StatisticClient::~StatisticClient() {
    sendNetstat();
    Stop();
    removeTimer();
}

void StatisticClient::Start() {
    Poller* poller = getPoller();
    if (!poller)
        return;
    hubConnectTime = poller->GetStartTime();
    if (!hourlyTimer) {
        const timeval hour{3600, 0};
        hourlyTimer = poller->timerAdd(hour, &StatisticClient::onHourlyTimer, this);
    }
}

void StatisticClient::Stop() {}

void StatisticClient::hubConnected() { hubConnectTime = Poller::GetCurrentTime(); }

void StatisticClient::hubDisconnected() { hubDisconnectTime = Poller::GetCurrentTime(); }

void StatisticClient::sendNetstat() {}

void StatisticClient::onHourlyTimer(evutil_socket_t, short, void* arg) {
    static_cast<StatisticClient*>(arg)->sendNetstat();
}

// The timer belongs to the loop; it must go before the loop does, and the
// engine destroys its clients before its Poller.
void StatisticClient::removeTimer() {
    if (hourlyTimer && getPoller())
        getPoller()->timerDel(hourlyTimer);
    hourlyTimer = nullptr;
}
