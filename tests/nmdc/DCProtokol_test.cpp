/*
 * Tests the DCProtokol builders. Each command text must match an exact string, and a built $MyINFO
 * is read back through DCParser. lock2key is checked for escaping, for locks shorter than two
 * bytes or cut by a zero byte, and for agreement with the test hub's own key computation, run as a
 * python3 script. Keys and locks cross that process boundary as hex, so arbitrary bytes survive
 * the command line and the pipe.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "DCParser.h"
#include "DCProtokol.h"
#include "TTHValue.h"

namespace {

// A fixed Base32 TTH text used by the ADCGET and ADCSND builders.
const std::string BASE32 = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
// Interpreter for the test hub script; the agreement test is skipped when this path is not
// executable.
const char* const PYTHON = "/usr/bin/python3";

TEST(DCProtokolTest, CommandTexts) {
    const TTHValue tth(BASE32);
    ASSERT_TRUE(tth.Valid());
    // The Undetermined connection mode writes M:P, the same as Passive. The share size after the
    // connection field is written whole in decimal, even beyond 32 bits.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {DCProtokol::Lock(), "$Lock EXTENDEDPROTOCOLtalvorn Pk=dev|"},
        {DCProtokol::MyNick("bob"), "$MyNick bob|"},
        {DCProtokol::MyNick(""), "$MyNick |"},
        {DCProtokol::ValidateNick("bob"), "$ValidateNick bob|"},
        {DCProtokol::Error("Out of range"), "$Error Out of range|"},
        {DCProtokol::ErrorFileNotAvailable(), "$Error File Not Available|"},
        {DCProtokol::MaxedOut(), "$MaxedOut|"},
        {DCProtokol::ADCGET(tth, 0, 1048576), "$ADCGET file TTH/" + BASE32 + " 0 1048576|"},
        {DCProtokol::ADCSND(tth, 5000000000LL, 65536), "$ADCSND file TTH/" + BASE32 + " 5000000000 65536|"},
        {DCProtokol::MyINFO("me", "", "Talvorn", "dev", HubClient::Active, 3, 0),
         "$MyINFO $ALL me <Talvorn V:dev,M:A,H:1/0/0,S:3>$ $100$$0$|"},
        {DCProtokol::MyINFO("me", "desc", "Talvorn", "dev", HubClient::Passive, 5, 12345678901ULL),
         "$MyINFO $ALL me desc<Talvorn V:dev,M:P,H:1/0/0,S:5>$ $100$$12345678901$|"},
        {DCProtokol::MyINFO("me", "", "Talvorn", "dev", HubClient::Undetermined, 3, 0),
         "$MyINFO $ALL me <Talvorn V:dev,M:P,H:1/0/0,S:3>$ $100$$0$|"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, c.expected);
}

TEST(DCProtokolTest, MyINFOReadsBackThroughTheParser) {
    const std::string text = DCProtokol::MyINFO("me", "", "Talvorn", "dev", HubClient::Active, 3, 4096);
    DCParser parser;
    IParser::ParsedCommandBase* record = parser.ParseNext(text.data(), text.size());
    // The builder's framing must parse as a MyINFO record that consumes the whole text. The
    // builder writes no flag byte after "100", so connection reads back as exactly "100".
    auto* info = dynamic_cast<DCParser::MyINFOCommand*>(record);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->length, text.size());
    EXPECT_EQ(info->nick, "me");
    EXPECT_EQ(info->passive, 0);
    EXPECT_EQ(info->shareSize, 4096);
    EXPECT_EQ(info->connection, "100");
    IParser::Free(record);
}

// Counts occurrences of the "/%DCN" escape prefix, restarting the search one byte past each hit.
size_t countEscapes(const std::string& key) {
    size_t count = 0;
    for (size_t at = key.find("/%DCN"); at != std::string::npos; at = key.find("/%DCN", at + 1))
        ++count;
    return count;
}

TEST(DCProtokolTest, KeyEscapesBytesThatWouldBreakTheCommand) {
    // Equal lock bytes give key bytes 0 (all but the first), each escaped:
    // far more escapes than a fixed n + 100 byte buffer would hold.
    const std::string lock(40, 'A');
    std::string key;
    ASSERT_TRUE(DCProtokol::lock2key(lock, key));
    EXPECT_EQ(countEscapes(key), 39u);
    // Each escape replaces one byte with the ten bytes /%DCNnnn%/ and so adds 9: 40 + 9 * 39 =
    // 391.
    EXPECT_EQ(key.size(), lock.size() + 9 * 39);
    EXPECT_NE(key.find("/%DCN000%/"), std::string::npos);

    // A key byte 124 ("|") must not end the $Key early.
    for (int b = 1; b < 256; ++b) {
        // Tries each middle byte until the key contains the escape for 124, then checks that the
        // $Key text has its only pipe at the end.
        const std::string probe = std::string("ab") + static_cast<char>(b) + "cd";
        DCProtokol::lock2key(probe, key);
        if (key.find("/%DCN124%/") == std::string::npos)
            continue;
        const std::string command = DCProtokol::Key(probe);
        EXPECT_EQ(command.find('|'), command.size() - 1);
        return;
    }
    FAIL() << "no probe lock gave key byte 124";
}

TEST(DCProtokolTest, LockShorterThanTwoBytesHasNoKey) {
    std::string key = "stale";
    // A failing call still clears the output, so a stale key cannot be sent.
    EXPECT_FALSE(DCProtokol::lock2key("", key));
    EXPECT_TRUE(key.empty());
    EXPECT_FALSE(DCProtokol::lock2key("A", key));
    // The lock ends at its first zero byte.
    EXPECT_FALSE(DCProtokol::lock2key(std::string("A\0BCD", 5), key));
    // An invalid lock gives an empty $Key text rather than a command.
    EXPECT_EQ(DCProtokol::Key("A"), "");
    EXPECT_STREQ(DCProtokol::INVALID_LOCK, "invalid lock");

    std::string whole, cut;
    ASSERT_TRUE(DCProtokol::lock2key("AB", whole));
    // The zero byte cuts the lock to "AB", so both keys must be equal.
    ASSERT_TRUE(DCProtokol::lock2key(std::string("AB\0CD", 5), cut));
    EXPECT_EQ(cut, whole);
}

// Two lowercase hex digits per byte, high nibble first.
std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The test hub's own lock-to-key, one hex key per lock (hex too).
std::vector<std::string> hubKeys(const std::vector<std::string>& locks) {
    // The data-dir macro is a string literal, joined to the surrounding literals at compile time.
    // Each lock is passed as one hex argument.
    std::string command = std::string(PYTHON) + " " VELMO_TEST_DATA_DIR "/../nmdc_hub/hub.py --key";
    for (const auto& lock : locks)
        command += " " + toHex(lock);
    std::vector<std::string> keys;
    FILE* pipe = ::popen(command.c_str(), "r");
    // If popen fails, the list is empty and the caller's size check fails.
    if (!pipe)
        return keys;
    // A 120-byte lock gives at most 120 + 9 * 120 = 1200 key bytes, which is 2400 hex digits,
    // within one fgets line.
    char line[8192];
    while (std::fgets(line, sizeof(line), pipe)) {
        std::string key(line);
        // Strips the line ending so the comparison sees only hex digits.
        while (!key.empty() && (key.back() == '\n' || key.back() == '\r'))
            key.pop_back();
        keys.push_back(key);
    }
    ::pclose(pipe);
    return keys;
}

TEST(DCProtokolTest, KeyAgreesWithTheTestHub) {
    if (::access(PYTHON, X_OK) != 0)
        GTEST_SKIP() << PYTHON << " is not installed";
    std::mt19937 random(4242);
    std::vector<std::string> locks = {
        "EXTENDEDPROTOCOLABCABCABCABCABCABC",
        std::string(30, 'A'),                 // 29 escapes
        std::string("\x7c\x05\x24\x60\x7e\x01", 6), // escape-worthy lock bytes
        "ab",
    };
    for (int i = 0; i < 60; ++i) {
        // Random locks of 2 to 120 bytes use bytes 1 to 255, since a zero byte would cut the lock
        // short.
        std::string lock(std::uniform_int_distribution<int>(2, 120)(random), '\0');
        for (char& c : lock)
            c = static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random));
        locks.push_back(lock);
    }
    const std::vector<std::string> expected = hubKeys(locks);
    ASSERT_EQ(expected.size(), locks.size());
    size_t escapesSeen = 0;
    for (size_t i = 0; i < locks.size(); ++i) {
        std::string key;
        ASSERT_TRUE(DCProtokol::lock2key(locks[i], key));
        EXPECT_EQ(toHex(key), expected[i]) << "lock " << toHex(locks[i]);
        // Each escape adds exactly 9 bytes, so the key length follows from the lock length and the
        // escape count.
        EXPECT_EQ(key.size(), locks[i].size() + 9 * countEscapes(key));
        escapesSeen += countEscapes(key);
    }
    // More than the 29 escapes of the all-'A' lock alone, so the other locks must also produce
    // escapes.
    EXPECT_GT(escapesSeen, 29u);
}

} // namespace
