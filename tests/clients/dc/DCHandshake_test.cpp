/*
 * Tests the engine's side of the peer-to-peer handshake. A scripted Peer connects to the engine's
 * port, reads the engine's opening commands and sends its own. The tests check who ends up
 * downloading, which out-of-order input closes the connection and with what reason, the handshake,
 * idle and silent time-outs, the 64 KiB input cap, and the range of the engine's own direction
 * numbers. The number, the wanted sources and the timing are set through runner.call before the
 * peer connects.
 */
#include <string>

#include <gtest/gtest.h>

#include "DCProtokol.h"
#include "clients/dc/DCTestSupport.h"

using namespace dc_test;

namespace {

// The lock the test expects openAs to have sent. The engine's fifth opening line must be
// DCProtokol::Key of it.
const char* const PEER_LOCK = "EXTENDEDPROTOCOLABCABCABCABCABCABC";

class DCHandshakeTest : public DCTest {
protected:
    void pinNumber(uint32_t number) {
        // A fixed number replaces the drawn one, so the engine's $Direction number and the
        // tie-break are known. It is captured by value because the source is kept after this call.
        ASSERT_TRUE(runner.call([&] { client.setNumberSource([number] { return number; }); }));
    }
    void wantFrom(const std::string& nick) {
        // A wanted nick makes the engine's $Direction say Download.
        ASSERT_TRUE(runner.call([&] { downloads.sources.insert(nick); }));
    }
    // silentMs 0 keeps the fixture's silent time.
    void setTiming(long handshakeMs, long idleMs, long silentMs = 0) {
        ASSERT_TRUE(runner.call([&] {
            DCClient::Timing timing = client.getTiming();
            // Each time is split into seconds and microseconds, so 300 gives {0, 300000}.
            timing.handshake = {handshakeMs / 1000, handshakeMs % 1000 * 1000};
            timing.idle = {idleMs / 1000, idleMs % 1000 * 1000};
            if (silentMs > 0)
                timing.silent = {silentMs / 1000, silentMs % 1000 * 1000};
            client.setTiming(timing);
        }));
    }
};

TEST_F(DCHandshakeTest, OpeningAndAnswerToTheLockAreTheEnginesTexts) {
    Peer peer(port);
    ASSERT_TRUE(peer.connected);
    const std::string direction = peer.openAs("peer");
    ASSERT_EQ(5u, peer.engineOpening.size());
    // Not connected to a hub: the engine's nick is empty.
    EXPECT_EQ("$MyNick |", peer.engineOpening[0]);
    EXPECT_EQ("$Lock EXTENDEDPROTOCOLtalvorn Pk=dev|", peer.engineOpening[1]);
    EXPECT_EQ("$Supports XmlBZList ADCGet TTHF |", peer.engineOpening[2]);
    ASSERT_EQ(0u, direction.find("$Direction Upload "));
    // "$Direction Upload " is 18 characters, so the number starts at index 18. stoul stops at the
    // trailing '|'.
    const unsigned long number = std::stoul(direction.substr(18));
    EXPECT_LT(number, 0x7fffu);
    EXPECT_EQ(DCProtokol::Key(PEER_LOCK), peer.engineOpening[4]);
}

struct DecisionCase {
    const char* name;
    bool engineWantsDownload;
    const char* peerDirection;
    uint32_t ownNumber;
    const char* peerNumber;
    // "upload", "download" or the close reason.
    const char* outcome;
};

// If only one side wants to download, that side downloads. If both do, the larger number
// downloads, equal numbers close the connection, and two uploads also close it.
const DecisionCase DECISIONS[] = {
    {"EngineOnlyUploads", false, "Download", 10, "20", "upload"},
    {"EngineOnlyDownloads", true, "Upload", 10, "20", "download"},
    {"BothDownloadLargerOwnNumber", true, "Download", 200, "100", "download"},
    {"BothDownloadSmallerOwnNumber", true, "Download", 100, "200", "upload"},
    {"BothDownloadEqualNumbers", true, "Download", 150, "150", DCConnection::EQUAL_NUMBERS},
    {"BothUpload", false, "Upload", 10, "20", DCConnection::BOTH_UPLOAD},
    // Compared as unsigned 32-bit values: -5 is the larger number.
    {"NegativePeerNumberIsLarge", true, "Download", 300, "-5", "upload"},
    // Every word but "Upload" is a download wish.
    {"OtherWordIsDownload", false, "Sideways", 10, "20", "upload"},
};

class DCDecisionTest : public DCHandshakeTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DCDecisionTest, HandshakeDecidesWhoDownloads) {
    const DecisionCase& c = GetParam();
    pinNumber(c.ownNumber);
    if (c.engineWantsDownload)
        wantFrom("src");
    Peer peer(port);
    ASSERT_TRUE(peer.connected);
    const std::string direction = peer.openAs("src");
    // The engine's own $Direction carries its wish and the pinned number.
    EXPECT_EQ(std::string("$Direction ") + (c.engineWantsDownload ? "Download" : "Upload") + " " +
                  std::to_string(c.ownNumber) + "|",
              direction);
    ASSERT_TRUE(peer.send(std::string("$Direction ") + c.peerDirection + " " + c.peerNumber + "|$Key k|"));
    const std::string outcome = c.outcome;
    // Outcomes that name a close reason end the test once the engine has closed.
    if (outcome != "upload" && outcome != "download") {
        EXPECT_TRUE(waitClosedWith(outcome));
        EXPECT_TRUE(peer.closedByEngine());
        return;
    }
    DCConnection* connection = waitDecided();
    ASSERT_NE(nullptr, connection);
    ASSERT_TRUE(runner.call([&] {
        // An upload outcome must also register the connection with UploadManager. A download
        // outcome must hand it to the download side once.
        const bool registeredForUpload = UploadManager::instance()->hasConnection(connection);
        EXPECT_EQ(outcome == "upload", connection->isUploader());
        EXPECT_EQ(outcome == "download", connection->isDownloader());
        EXPECT_EQ(outcome == "upload", registeredForUpload);
        EXPECT_EQ(outcome == "download" ? 1u : 0u, downloads.added.size());
        EXPECT_EQ("src", connection->Nick());
    }));
}

INSTANTIATE_TEST_SUITE_P(Table, DCDecisionTest, ::testing::ValuesIn(DECISIONS),
                         [](const ::testing::TestParamInfo<DecisionCase>& info) { return info.param.name; });

struct OutOfTurnCase {
    const char* name;
    const char* input;
    const char* reason;
    // What the engine answers before closing, if anything.
    const char* answer;
};

// PeerError closes with the peer's own text and PrivateMessage with the whole command. Only
// UNEXPECTED_ADCGET sends an answer before closing.
const OutOfTurnCase OUT_OF_TURN[] = {
    {"LockBeforeMyNick", "$Lock EXTENDEDPROTOCOLABC Pk=x|", DCConnection::NOT_WAIT_LOCK, ""},
    {"SecondMyNick", "$Supports A B |$MyNick a|$MyNick b|", DCConnection::NOT_WAIT_MYNICK, ""},
    {"DirectionFirst", "$Direction Download 5|", DCConnection::NOT_WAIT_DIRECTION, ""},
    {"KeyBeforeDirection", "$MyNick a|$Lock EXTENDEDPROTOCOLABC Pk=x|$Key k|", DCConnection::NOT_WAIT_LOCK, ""},
    {"KeyFirst", "$Key k|", DCConnection::NOT_WAIT_LOCK, ""},
    {"LockWithoutKey", "$MyNick a|$Lock x Pk=y|", DCProtokol::INVALID_LOCK, ""},
    {"PeerError", "$Error no slots|", "no slots", ""},
    {"PeerMaxedOut", "$MaxedOut|", DCConnection::MAXED_OUT, ""},
    {"PrivateMessage", "$To: a From: b $<b> hi|", "$To: a From: b $<b> hi|", ""},
    {"RequestBeforeHandshake", "$ADCGET file TTH/QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQAA 0 1|",
     DCConnection::UNEXPECTED_ADCGET, "$Error Unexpected ADCGET|"},
    {"AnswerWithoutRequest", "$ADCSND file TTH/QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQAA 0 1|x",
     DCConnection::UNKNOWN_ADCSND, ""},
};

class DCOutOfTurnTest : public DCHandshakeTest, public ::testing::WithParamInterface<OutOfTurnCase> {};

TEST_P(DCOutOfTurnTest, ClosesWithItsReason) {
    const OutOfTurnCase& c = GetParam();
    Peer peer(port);
    ASSERT_TRUE(peer.connected);
    // The input is sent only after the engine's $MyNick and $Lock have been read.
    EXPECT_EQ("$MyNick |", peer.command());
    EXPECT_EQ("$Lock EXTENDEDPROTOCOLtalvorn Pk=dev|", peer.command());
    ASSERT_TRUE(peer.send(c.input));
    EXPECT_TRUE(waitClosedWith(c.reason));
    EXPECT_TRUE(peer.closedByEngine());
    // An empty answer means nothing is checked in what the peer received.
    if (*c.answer) {
        EXPECT_NE(std::string::npos, peer.pending.find(c.answer)) << peer.pending;
    }
    // No out-of-turn input may hand a connection to the download side.
    ASSERT_TRUE(runner.call([&] { EXPECT_TRUE(downloads.added.empty()); }));
}

INSTANTIATE_TEST_SUITE_P(Table, DCOutOfTurnTest, ::testing::ValuesIn(OUT_OF_TURN),
                         [](const ::testing::TestParamInfo<OutOfTurnCase>& info) { return info.param.name; });

TEST_F(DCHandshakeTest, SecondKeyAfterTheDecisionClosesWithoutSecondHandOver) {
    Peer peer(port);
    // The engine becomes the uploader, so it is registered with UploadManager.
    ASSERT_TRUE(peer.handshakeAsDownloader());
    DCConnection* connection = waitDecided();
    ASSERT_NE(nullptr, connection);
    // A $Key after the decision must close the connection without handing it over a second time.
    ASSERT_TRUE(peer.send("$Key again|"));
    EXPECT_TRUE(waitClosedWith(DCConnection::NOT_WAIT_LOCK));
    EXPECT_TRUE(peer.closedByEngine());
    // The deleted connection left the upload registry.
    ASSERT_TRUE(runner.call([&] { EXPECT_EQ(0u, UploadManager::instance()->runningUploads()); }));
}

// A silent time far longer than the handshake's 0.3 s: the close must come
// long before it, within a wait far shorter than it (and far longer than
// 0.3 s, however loaded the machine), or the handshake's limit was ignored.
TEST_F(DCHandshakeTest, SilentPeerIsClosedNoLaterThanTheHandshakeTimeOut) {
    const auto silentTime = 120s;
    const auto wait = 20s;
    // Sets the handshake limit to 0.3 s, idle to 300 s and silent to 120 s.
    setTiming(300, 300000, 120000);
    const auto started = std::chrono::steady_clock::now();
    Peer peer(port, wait);
    ASSERT_TRUE(peer.connected);
    EXPECT_TRUE(runner.waitFor([&] { return !client.closed.empty(); }, wait));
    EXPECT_LT(std::chrono::steady_clock::now() - started, silentTime);
    // Exactly one close, with the reason SILENT, because this peer never sent anything.
    EXPECT_EQ(std::vector<std::string>{DCConnection::SILENT}, closedReasons());
    EXPECT_TRUE(peer.closedByEngine());
}

TEST_F(DCHandshakeTest, PeerStoppingHalfwayIsClosedWhenTheHandshakeTimesOut) {
    // The handshake limit is 0.3 s and idle is 30 s. The peer sends its opening and then stops.
    setTiming(300, 30000);
    Peer peer(port);
    peer.openAs("peer");
    EXPECT_TRUE(waitClosedWith(DCConnection::TIMEOUT));
    EXPECT_TRUE(peer.closedByEngine());
}

TEST_F(DCHandshakeTest, IdleUploadConnectionIsClosed) {
    // The handshake limit is 30 s and idle is 0.3 s, so after a completed handshake only the idle
    // limit can close the connection.
    setTiming(30000, 300);
    Peer peer(port);
    ASSERT_TRUE(peer.handshakeAsDownloader());
    EXPECT_TRUE(waitClosedWith(DCConnection::TIMEOUT));
    EXPECT_TRUE(peer.closedByEngine());
}

TEST_F(DCHandshakeTest, CommandInputIsCappedAt64KiB) {
    Peer peer(port);
    ASSERT_TRUE(peer.connected);
    ASSERT_TRUE(runner.waitFor([&] { return client.only() != nullptr; }));
    ASSERT_TRUE(runner.call(
        [&] { EXPECT_EQ(DCConnection::MAX_COMMAND_INPUT, client.only()->getMaxInputBuffer()); }));
    // 70 KiB with no closing '|' exceeds the cap, so the socket closes with TOO_MUCH_INPUT before
    // any command is parsed.
    peer.send("$MyNick " + std::string(70 * 1024, 'n'));
    EXPECT_TRUE(waitClosedWith(TCPBufferedSocket::TOO_MUCH_INPUT));
}

TEST_F(DCHandshakeTest, OwnNumbersStayBelowTheBound) {
    // The default source: Util::rand with bound 0x7fff.
    for (int i = 0; i < 20; ++i) {
        uint32_t drawn = 0;
        ASSERT_TRUE(runner.call([&] { drawn = client.drawNumber(); }));
        EXPECT_LT(drawn, 0x7fffu);
    }
}

} // namespace
