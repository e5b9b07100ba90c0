// Connections to host names: the name is looked up off the loop thread, so
// a resolver that never answers holds up nothing but that connection.

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netcore/HostNameService.h"
#include "netcore/NetTestSupport.h"
#include "support/HangingNameService.h"
#include "support/LoopRunner.h"
#include "support/OfflineNetworkServices.h"

using namespace nettest;

namespace {

const std::chrono::seconds WAIT{20};

// Fixed answers; any thread.
class FixedNameService : public HostNameService {
public:
    explicit FixedNameService(std::map<std::string, uint32_t> aHosts) : hosts(std::move(aHosts)) {}
    // Records the calling thread of every look-up, found or not; an unknown name returns false and
    // leaves ip untouched.
    bool lookupIpv4(const std::string& name, uint32_t& ip) override {
        std::lock_guard<std::mutex> lock(mutex);
        threads.push_back(std::this_thread::get_id());
        auto found = hosts.find(name);
        if (found == hosts.end())
            return false;
        ip = found->second;
        return true;
    }
    // Returns a copy under the lock, since another thread may still be appending.
    std::vector<std::thread::id> lookupThreads() {
        std::lock_guard<std::mutex> lock(mutex);
        return threads;
    }

private:
    std::map<std::string, uint32_t> hosts;
    std::mutex mutex;
    std::vector<std::thread::id> threads;
};

class NameClient : public RecordingClient {
public:
    using RecordingClient::RecordingClient;
    void ConnectNotStarted(const std::string& host) override {
        notStarted.push_back(host);
        notStartedOnThread = std::this_thread::get_id();
    }
    std::vector<std::string> notStarted;
    std::thread::id notStartedOnThread;
};

class PollerNameConnectTest : public ::testing::Test {
protected:
    // By now the test body's local FixedNameService is destroyed, so the standard service is put
    // back before another test can use the pointer.
    ~PollerNameConnectTest() override {
        runner.stop();
        HostNameService::setStandard(&offline_test::offlineHostNameService());
    }

    Poller poller;
    NameClient server{&poller, "server"};
    NameClient client{&poller, "client"};
    // Declared last, so it is destroyed first, before the clients and the poller it drives.
    LoopRunner runner{poller};
};

TEST_F(PollerNameConnectTest, ANameIsLookedUpOffTheLoopAndConnected) {
    FixedNameService names({{"peer.test", LOOPBACK}});
    HostNameService::setStandard(&names);
    const uint16_t port = server.listen();
    ASSERT_NE(port, 0);
    runner.start();
    bool started = false;
    // Connect runs on the loop thread through runner.call; started only shows the connect was
    // begun, and the accept counts show it completed.
    ASSERT_TRUE(runner.call([&] { started = poller.Connect(std::string("peer.test"), port, nullptr, &client); }));
    EXPECT_TRUE(started);
    ASSERT_TRUE(runner.waitFor([&] { return client.accepted == 1 && server.accepted == 1; }, WAIT));
    const std::vector<std::thread::id> threads = names.lookupThreads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(threads[0], runner.loopThreadId());
    // Once connected, the poller has no look-up left pending.
    EXPECT_TRUE(runner.call([&] { EXPECT_EQ(poller.pendingLookups(), 0u); }));
}

// The client hears of a name that does not resolve later, on the loop
// thread, never from inside its own Connect.
TEST_F(PollerNameConnectTest, ANameThatDoesNotResolveEndsInConnectNotStarted) {
    FixedNameService names({});
    HostNameService::setStandard(&names);
    runner.start();
    // Starts at 1 so a call body that never ran cannot pass the check below.
    size_t heardInsideConnect = 1;
    ASSERT_TRUE(runner.call([&] {
        EXPECT_TRUE(poller.Connect(std::string("nowhere.test"), 411, nullptr, &client));
        heardInsideConnect = client.notStarted.size();
    }));
    EXPECT_EQ(heardInsideConnect, 0u);
    ASSERT_TRUE(runner.waitFor([&] { return client.notStarted.size() == 1; }, WAIT));
    EXPECT_TRUE(runner.call([&] {
        EXPECT_EQ(client.notStarted[0], "nowhere.test");
        EXPECT_EQ(client.notStartedOnThread, runner.loopThreadId());
        // A failed look-up is reported through ConnectNotStarted, not counted as a connect
        // failure.
        EXPECT_EQ(client.connectFails, 0);
    }));
}

// While the look-up hangs the loop keeps answering; a client that gives up
// its connects hears nothing when the look-up ends after all.
TEST_F(PollerNameConnectTest, AHangingLookUpLeavesTheLoopServingAndCanBeCancelled) {
    offline_test::HangingNameService& hanging = offline_test::HangingNameService::instance();
    hanging.install();
    const uint16_t port = server.listen();
    runner.start();
    ASSERT_TRUE(runner.call([&] { poller.Connect(std::string("slow.example.invalid"), 411, nullptr, &client); }));
    // Waits until the look-up thread is blocked inside the hanging service.
    ASSERT_TRUE(runner.waitFor([&] { return hanging.blocked() == 1; }, WAIT));
    // The loop still accepts and serves while the look-up hangs.
    BlockingPeer peer(port);
    ASSERT_TRUE(peer.connected);
    ASSERT_TRUE(peer.send("echo ping\n"));
    EXPECT_EQ(peer.readLine(), "echo ping");
    EXPECT_TRUE(runner.call([&] {
        EXPECT_EQ(poller.pendingLookups(), 1u);
        // Cancelling drops the pending look-up at once, even though the look-up thread is still
        // blocked.
        poller.cancelConnects(&client);
        EXPECT_EQ(poller.pendingLookups(), 0u);
    }));
    hanging.release();
    ASSERT_TRUE(runner.waitFor([&] { return hanging.blocked() == 0; }, WAIT));
    // An empty call gives the loop a pass after the look-up returned, so any late report would
    // already have reached the client.
    ASSERT_TRUE(runner.call([] {}));
    EXPECT_TRUE(runner.call([&] { EXPECT_TRUE(client.notStarted.empty()); }));
}

} // namespace
