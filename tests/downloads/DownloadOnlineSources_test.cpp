#include "downloads/DownloadOnlineSources.h"

#include <string>

#include <gtest/gtest.h>

#include "downloads/DownloadConnection.h"

namespace {

const TTHValue FILM("LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ");
const TTHValue SONG("MNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRS");

class FakeConnection : public DownloadConnection {
public:
    FakeConnection(const std::string& aNick, uint64_t aSpeed) : nick(aNick), speed(aSpeed) {}
    std::string Nick() const override { return nick; }
    uint64_t getDownloadSpeed() const override { return speed; }

    std::string nick;
    uint64_t speed;
};

// Three sources of the film, "slow", "fast" and "mid"; "fast" also has
// the song.
class DownloadOnlineSourcesTest : public ::testing::Test {
protected:
    DownloadOnlineSourcesTest() {
        sources.AddSource(FILM, "slow");
        sources.AddSource(FILM, "fast");
        sources.AddSource(FILM, "mid");
        sources.AddSource(SONG, "fast");
    }

    void connectAll() {
        sources.AddClient(&slow);
        sources.AddClient(&fast);
        sources.AddClient(&mid);
    }

    DownloadOnlineSources sources;
    FakeConnection slow{"slow", 10};
    FakeConnection fast{"fast", 1000};
    FakeConnection mid{"mid", 100};
};

TEST_F(DownloadOnlineSourcesTest, FreeConnectionsAreHandedOutFastestFirst) {
    connectAll();
    EXPECT_EQ(sources.ClientsCount(), 3u);
    EXPECT_EQ(sources.FreeClientsCount(), 3u);
    EXPECT_TRUE(sources.HasClient("mid"));
    EXPECT_EQ(sources.GetClient("mid"), &mid);
    EXPECT_EQ(sources.GetClient("nobody"), nullptr);

    const DownloadConnection* expected[] = {&fast, &mid, &slow, nullptr};
    for (const DownloadConnection* best : expected) {
        ASSERT_EQ(sources.GetBestFreeClient(FILM), best);
        if (best)
            sources.DelFreeClient(const_cast<DownloadConnection*>(best));
    }
    EXPECT_EQ(sources.FreeClientsCount(), 0u);
    EXPECT_EQ(sources.ClientsCount(), 3u);
    EXPECT_FALSE(sources.isFree("fast"));
    EXPECT_EQ(sources.GetBestFreeClient(SONG), nullptr);
}

TEST_F(DownloadOnlineSourcesTest, ConnectionBackFromAPieceIsRankedByItsNewSpeed) {
    connectAll();
    sources.DelFreeClient(&slow);
    sources.DelFreeClient(&fast);
    slow.speed = 5000;
    fast.speed = 1;
    sources.AddFreeClient(&fast);
    sources.AddFreeClient(&slow);
    EXPECT_EQ(sources.GetBestFreeClient(FILM), &slow);
    sources.DelFreeClient(&slow);
    EXPECT_EQ(sources.GetBestFreeClient(FILM), &mid);
    EXPECT_EQ(sources.GetBestFreeClient(SONG), &fast);
}

TEST_F(DownloadOnlineSourcesTest, NewSourceOfAFreeConnectionIsOfferedAtOnce) {
    const TTHValue other("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG");
    connectAll();
    EXPECT_EQ(sources.GetBestFreeClient(other), nullptr);
    sources.AddSource(other, "slow");
    sources.AddSource(other, "slow");
    EXPECT_EQ(sources.GetBestFreeClient(other), &slow);
    sources.DelFreeClient(&slow);
    EXPECT_EQ(sources.GetBestFreeClient(other), nullptr);

    // A busy connection is offered for its new file once it is free again.
    sources.AddSource(SONG, "mid");
    EXPECT_EQ(sources.GetBestFreeClient(SONG), &fast);
    sources.DelFreeClient(&fast);
    EXPECT_EQ(sources.GetBestFreeClient(SONG), &mid);
}

TEST_F(DownloadOnlineSourcesTest, ConnectionStaysRegisteredButUnofferedOnceItsNickHasNoFileLeft) {
    connectAll();
    sources.DelFreeClient(&mid); // busy with a piece of the film
    sources.DelSource(FILM);

    // "fast" still has the song: kept, free, and offered only for the song.
    EXPECT_TRUE(sources.HasClient("fast"));
    EXPECT_TRUE(sources.isFree("fast"));
    EXPECT_EQ(sources.GetBestFreeClient(SONG), &fast);
    EXPECT_EQ(sources.GetBestFreeClient(FILM), nullptr);
    // The others are no source of anything: still registered (so nobody
    // opens a second connection to them), as free or busy as they were,
    // offered for no file.
    EXPECT_FALSE(sources.isHaveNick("slow"));
    EXPECT_TRUE(sources.HasClient("slow"));
    EXPECT_TRUE(sources.isFree("slow"));
    EXPECT_TRUE(sources.HasClient("mid"));
    EXPECT_FALSE(sources.isFree("mid"));
    EXPECT_EQ(sources.ClientsCount(), 3u);
    EXPECT_EQ(sources.FreeClientsCount(), 2u);

    // Queued again later, the film is offered only through the sources found
    // anew, at once through the connections they still hold.
    EXPECT_EQ(sources.GetBestFreeClient(FILM), nullptr);
    sources.AddSource(FILM, "slow");
    EXPECT_EQ(sources.GetBestFreeClient(FILM), &slow);
    sources.AddSource(FILM, "fast");
    EXPECT_EQ(sources.GetBestFreeClient(FILM), &slow); // appended, not re-sorted
    sources.DelFreeClient(&slow);
    EXPECT_EQ(sources.GetBestFreeClient(FILM), &fast);

    sources.DelSource(SONG);
    sources.DelSource(FILM);
    EXPECT_TRUE(sources.HasClient("fast"));
    EXPECT_EQ(sources.GetBestFreeClient(FILM), nullptr);
    EXPECT_EQ(sources.GetBestFreeClient(SONG), nullptr);
    for (DownloadConnection* connection : {&slow, &fast, &mid})
        sources.DelClient(connection);
    EXPECT_EQ(sources.ClientsCount(), 0u);
    EXPECT_EQ(sources.FreeClientsCount(), 0u);
}

TEST_F(DownloadOnlineSourcesTest, DelClientForgetsABusyOrFreeConnection) {
    connectAll();
    sources.DelFreeClient(&fast);
    sources.DelClient(&fast);
    sources.DelClient(&slow);
    EXPECT_FALSE(sources.HasClient("fast"));
    EXPECT_FALSE(sources.HasClient("slow"));
    EXPECT_EQ(sources.GetBestFreeClient(FILM), &mid);
    EXPECT_EQ(sources.GetBestFreeClient(SONG), nullptr);
    // The sources stay: a new connection of the nick is registered again.
    EXPECT_TRUE(sources.isHaveNick("fast"));
    FakeConnection again("fast", 1);
    sources.AddClient(&again);
    EXPECT_EQ(sources.GetBestFreeClient(SONG), &again);
}

} // namespace
