/*
 * Tests DownloadSources, which links each TTH to the nicks that have it and each nick to its set
 * of TTHs. Adding the same nick twice for one TTH counts it once. GetSource hands the nicks out in
 * turn and gives an empty string for a TTH with no sources. Removing a TTH also takes it off every
 * nick's set.
 */
#include "downloads/DownloadSources.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const TTHValue FILM("LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ");
const TTHValue SONG("MNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRS");

// Each GetSource call moves the turn on, so the returned vector records the order of the rotation.
std::vector<std::string> turns(DownloadSources& sources, const TTHValue& tth, int count) {
    std::vector<std::string> nicks;
    for (int i = 0; i < count; ++i)
        nicks.push_back(sources.GetSource(tth));
    return nicks;
}

TEST(DownloadSourcesTest, SourcesAreAskedInTurn) {
    DownloadSources sources;
    for (const char* nick : {"a", "b", "c", "b"})
        sources.AddSource(FILM, nick);
    EXPECT_EQ(sources.GetNickCount(FILM), 3u);
    EXPECT_EQ(turns(sources, FILM, 7),
              (std::vector<std::string>{"a", "b", "c", "a", "b", "c", "a"}));
    // A nick added later joins the turn at the end of the list as it is now.
    sources.AddSource(FILM, "d");
    // After seven turns the list has rotated to b, c, a, so the new "d" is asked only after "a".
    EXPECT_EQ(turns(sources, FILM, 4), (std::vector<std::string>{"b", "c", "a", "d"}));
    EXPECT_EQ(sources.GetSource(SONG), "");
}

TEST(DownloadSourcesTest, BothDirectionsDescribeTheSamePairs) {
    DownloadSources sources;
    sources.AddSource(FILM, "a");
    sources.AddSource(FILM, "b");
    sources.AddSource(SONG, "b");

    EXPECT_EQ(sources.GetTTHList("b"), (DownloadSources::TTHSet{FILM, SONG}));
    EXPECT_EQ(sources.GetNickList(FILM), (DownloadSources::NickList{"a", "b"}));

    // Nick "a" had only the film, so it is forgotten entirely; "b" keeps the song.
    sources.DelSource(FILM);
    EXPECT_EQ(sources.GetNickCount(FILM), 0u);
    EXPECT_TRUE(sources.GetNickList(FILM).empty());
    EXPECT_FALSE(sources.isHaveNick("a"));
    EXPECT_TRUE(sources.GetTTHList("a").empty());
    EXPECT_TRUE(sources.isHaveNick("b"));
    EXPECT_EQ(sources.GetTTHList("b"), (DownloadSources::TTHSet{SONG}));

    sources.DelSource(SONG);
    EXPECT_FALSE(sources.isHaveNick("b"));
    sources.DelSource(SONG); // nothing left to forget
    EXPECT_EQ(sources.GetSource(SONG), "");
}

} // namespace
