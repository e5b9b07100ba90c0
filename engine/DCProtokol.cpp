/*
 * Builds the NMDC command texts by joining strings, each ending in "|". lock2key turns a peer's
 * lock into its key answer. File-local helpers handle the per-byte escaping, the nibble swap and
 * the layout shared by the two transfer commands.
 */
#include "DCProtokol.h"

#include <cstdio>

#include "TTHValue.h"
#include "netcore/str.h"

namespace DCProtokol {

const char* const INVALID_LOCK = "invalid lock";

namespace {

// Key bytes that would break the command text are sent as /%DCNnnn%/.
bool needsEscape(unsigned char byte) {
    // Any other byte value, including those above 127, is copied into the key unchanged.
    return byte == 0 || byte == 5 || byte == 36 || byte == 96 || byte == 124 || byte == 126;
}

void appendKeyByte(unsigned char byte, std::string& key) {
    if (!needsEscape(byte)) {
        key += static_cast<char>(byte);
        return;
    }
    char escape[11];
    // An escape is ten characters plus the terminating zero, hence the buffer of 11; byte 5
    // becomes "/%DCN005%/".
    std::snprintf(escape, sizeof(escape), "/%%DCN%03u%%/", static_cast<unsigned>(byte));
    key += escape;
}

unsigned char swapNibbles(unsigned char byte) {
    // Exchanges the high and low four bits, so 0x12 becomes 0x21.
    return static_cast<unsigned char>(((byte << 4) | (byte >> 4)) & 0xFF);
}

std::string adcTransfer(const char* command, const TTHValue& tth, int64_t start, int64_t bytes) {
    // Gives "<command> file TTH/<base32 hash> <start> <bytes>|", with both numbers in decimal.
    return std::string(command) + " file TTH/" + tth.toBase32() + " " + str::toStr(static_cast<long long>(start)) +
           " " + str::toStr(static_cast<long long>(bytes)) + "|";
}

} // namespace

bool lock2key(const std::string& fullLock, std::string& key) {
    key.clear();
    // Everything from the first zero byte on is dropped; a lock without one is used whole.
    const std::string lock = fullLock.substr(0, fullLock.find('\0'));
    const size_t n = lock.size();
    if (n < 2)
        return false;
    auto at = [&lock](size_t i) { return static_cast<unsigned char>(lock[i]); };

    // The key grows with its escapes: every byte may need one.
    key.reserve(n * 10);
    // The first key byte mixes the first and last two lock bytes with the constant 5. Each later
    // byte mixes a lock byte with the one before it. Every result is nibble-swapped before it is
    // escaped.
    appendKeyByte(swapNibbles(static_cast<unsigned char>(at(0) ^ at(n - 1) ^ at(n - 2) ^ 5)), key);
    for (size_t i = 1; i < n; ++i)
        appendKeyByte(swapNibbles(static_cast<unsigned char>(at(i) ^ at(i - 1))), key);
    return true;
}

std::string Lock() {
    return "$Lock EXTENDEDPROTOCOLtalvorn Pk=dev|";
}

std::string MyNick(const std::string& nick) {
    return "$MyNick " + nick + "|";
}

std::string ValidateNick(const std::string& nick) {
    return "$ValidateNick " + nick + "|";
}

std::string Key(const std::string& lock) {
    std::string key;
    if (!lock2key(lock, key))
        return std::string();
    return "$Key " + key + "|";
}

std::string Error(const std::string& message) {
    return "$Error " + message + "|";
}

std::string ErrorFileNotAvailable() {
    return Error("File Not Available");
}

std::string MaxedOut() {
    return "$MaxedOut|";
}

std::string ADCGET(const TTHValue& tth, int64_t start, int64_t bytes) {
    return adcTransfer("$ADCGET", tth, start, bytes);
}

std::string ADCSND(const TTHValue& tth, int64_t start, int64_t bytes) {
    return adcTransfer("$ADCSND", tth, start, bytes);
}

std::string MyINFO(const std::string& nick, const std::string& description, const std::string& clientName,
                   const std::string& version, HubClient::ConnectionMode mode, uint32_t slots, uint64_t shareSize) {
    const char* modeLetter = mode == HubClient::Active ? "A" : "P";
    return "$MyINFO $ALL " + nick + " " + description + "<" + clientName + " V:" + version + ",M:" + modeLetter +
           ",H:1/0/0,S:" + str::toStr(static_cast<unsigned int>(slots)) + ">$ $100$$" +
           str::toStr(static_cast<unsigned long long>(shareSize)) + "$|";
}

} // namespace DCProtokol
