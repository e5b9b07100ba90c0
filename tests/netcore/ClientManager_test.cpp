/*
 * Tests how ClientManager keeps clients by name: registering starts a client and hands it the
 * registry and the registry's Poller, a client whose name is taken is refused, and unregistering
 * stops a client once and forgets it. The last two tests run a RecordingClient listener against a
 * BlockingPeer on loopback, pumping the Poller on the test thread with pumpUntil until the
 * expected connection or deletion appears.
 */
#include <gtest/gtest.h>

#include "netcore/ClientManager.h"
#include "netcore/NetTestSupport.h"
#include "support/LoopRunner.h"

using namespace nettest;

TEST(ClientManagerTest, RegisteringStartsTheClientAndGivesItRegistryAndLoop) {
    Poller poller;
    ClientManager registry;
    registry.setPoller(&poller);
    // Made without a Poller, so the Poller it reports afterwards must come from registration.
    RecordingClient client(nullptr, "HubClient");
    registry.RegisterClient(&client);
    EXPECT_EQ(client.starts, 1);
    EXPECT_EQ(client.getManager(), &registry);
    EXPECT_EQ(client.getPoller(), &poller);
    EXPECT_EQ(registry.getClient("HubClient"), &client);
    EXPECT_EQ(registry.getClient("DCClient"), nullptr);
    // The client is destroyed before the registry, so it is unregistered first.
    registry.UnRegisterClient(&client);
}

TEST(ClientManagerTest, SecondClientWithATakenNameIsNeitherStoredNorStarted) {
    ClientManager registry;
    RecordingClient first(nullptr, "HubClient");
    RecordingClient second(nullptr, "HubClient");
    registry.RegisterClient(&first);
    registry.RegisterClient(&second);
    EXPECT_EQ(registry.getClient("HubClient"), &first);
    EXPECT_EQ(second.starts, 0);
    // The refused client was never handed the registry.
    EXPECT_EQ(second.getManager(), nullptr);
    // Unregistering the one that was refused leaves the registered one alone.
    registry.UnRegisterClient(&second);
    EXPECT_EQ(registry.getClient("HubClient"), &first);
    EXPECT_EQ(first.stops, 0);
    registry.UnRegisterClient(&first);
}

TEST(ClientManagerTest, UnregisteringStopsOnceAndForgetsTheClient) {
    ClientManager registry;
    RecordingClient client(nullptr, "UDPClient");
    // Only the middle one of the three unregister calls counts; the calls before registration and
    // after removal leave stops unchanged.
    registry.UnRegisterClient(&client); // not registered: nothing happens
    EXPECT_EQ(client.stops, 0);
    registry.RegisterClient(&client);
    registry.UnRegisterClient(&client);
    registry.UnRegisterClient(&client);
    EXPECT_EQ(client.stops, 1);
    EXPECT_EQ(client.getManager(), nullptr);
    EXPECT_EQ(registry.getClient("UDPClient"), nullptr);
}

TEST(ClientManagerTest, ConnectionsOfARegisteredClientKnowTheirRegistry) {
    Poller poller;
    ClientManager registry;
    registry.setPoller(&poller);
    RecordingClient server(nullptr, "server");
    registry.RegisterClient(&server);
    // listen uses the client's Poller, so it must follow registration; port 0 lets the system pick
    // a free port.
    uint16_t port = server.listen();
    BlockingPeer peer(port);
    // The server-side connection exists only once the loop has accepted the peer, so the Poller is
    // pumped here until InitConnection has run.
    ASSERT_TRUE(pumpUntil(poller, [&] { return server.last != nullptr; }));
    EXPECT_EQ(server.last->getManager(), &registry);
    EXPECT_EQ(server.last->getClient(), &server);
    EXPECT_EQ(server.last->getPoller(), &poller);
    EXPECT_EQ(server.GetClient(server.last->FD()), server.last);
    EXPECT_EQ(server.GetConnection(server.last->getBufferEvent()), server.last);
    EXPECT_EQ(server.GetClient(-1), nullptr);
    registry.UnRegisterClient(&server);
}

TEST(ClientManagerTest, EndOfFileRunsTheSubclassDeleteConnectionWithDisconnect) {
    Poller poller;
    RecordingClient server(&poller);
    uint16_t port = server.listen();
    {
        // The peer lives only in this block, so leaving it closes the socket and the server reads
        // end of file.
        BlockingPeer peer(port);
        ASSERT_TRUE(peer.send("hello\n"));
        ASSERT_TRUE(pumpUntil(poller, [&] { return server.last && server.last->commands.size() == 1; }));
    }
    ASSERT_TRUE(pumpUntil(poller, [&] { return server.deleted.size() == 1; }));
    // The reason comes from the subclass's DeleteConnection override, so end of file went through
    // it.
    EXPECT_EQ(server.deleted[0].reason, "Disconnect");
    EXPECT_EQ(server.connectionCount(), 0u);
}
