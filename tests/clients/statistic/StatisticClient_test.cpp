/*
 * Checks StatisticClient once it is registered with a ClientManager that has a Poller. The fixture
 * registers the client in SetUp and unregisters it in TearDown. The tests expect the client to be
 * found under the name "StatisticClient" and its hub-connect time to start at the poller's start
 * time. They also expect hub events to stamp the current time and the byte counters to hold more
 * than 32 bits.
 */
#include <gtest/gtest.h>

#include "clients/statistic/StatisticClient.h"
#include "netcore/ClientManager.h"
#include "netcore/Poller.h"
#include "netcore/TimeUtils.h"

namespace {

class StatisticClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The poller is set before the client is registered. The first test expects the client's
        // hub-connect time to equal this poller's start time.
        registry.setPoller(&poller);
        registry.RegisterClient(&statistics);
    }
    void TearDown() override { registry.UnRegisterClient(&statistics); }

    Poller poller;
    ClientManager registry;
    StatisticClient statistics;
};

TEST_F(StatisticClientTest, StartTakesTheLoopStartAsHubConnectTime) {
    EXPECT_EQ(registry.getClient("StatisticClient"), &statistics);
    EXPECT_TRUE(statistics.getHubConnectTime() == poller.GetStartTime());
}

TEST_F(StatisticClientTest, HubEventsStampTheCurrentTime) {
    const timeval before = Poller::GetCurrentTime();
    statistics.hubConnected();
    statistics.hubDisconnected();
    const timeval after = Poller::GetCurrentTime();
    EXPECT_TRUE(before <= statistics.getHubConnectTime() && statistics.getHubConnectTime() <= after);
    EXPECT_TRUE(statistics.getHubConnectTime() <= statistics.getHubDisconnectTime());
    EXPECT_TRUE(statistics.getHubDisconnectTime() <= after);
}

TEST_F(StatisticClientTest, ByteCountersAddUpPastFourGigabytes) {
    // Two additions of 3,000,000,000 give 6,000,000,000, which is above 2^32 (4,294,967,296). A
    // 32-bit counter would wrap to 1,705,032,704.
    statistics.addDownloadedBytes(3'000'000'000ULL);
    statistics.addDownloadedBytes(3'000'000'000ULL);
    statistics.addUploadedBytes(49152);
    EXPECT_EQ(statistics.getDownloadedBytes(), 6'000'000'000ULL);
    EXPECT_EQ(statistics.getUploadedBytes(), 49152u);
}

} // namespace
