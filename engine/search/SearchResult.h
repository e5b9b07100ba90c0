#pragma once

#include <cstdint>
#include <string>

#include "Path.h"
#include "TTHValue.h"

// One search hit: one the engine announces from its share, or one it
// received in a $SR. toSR builds the $SR text. Names are UTF-8 here and go
// out in the hubs' code page. Plain data; one thread at a time.
class SearchResult {
public:
    SearchResult();
    SearchResult(const SearchResult& other) = default;
    SearchResult& operator=(const SearchResult& other) = default;

    void setType(Path::Type aType) { type = aType; }
    // Only for hits the engine announces itself.
    void setTypeStr(const std::string& aTypeStr) { typeStr = aTypeStr; }
    void setSlots(uint32_t aSlots) { slots = aSlots; }
    void setFreeSlots(uint32_t aFreeSlots) { freeSlots = aFreeSlots; }
    void setSize(int64_t aSize) { size = aSize; }
    void setTTH(const TTHValue& aTTH) { tth = aTTH; }
    void setAnswerNick(const std::string& aNick) { answerNick = aNick; }
    void setSearchingNick(const std::string& aNick) { searchingNick = aNick; }
    // Also sets the name: the result name's last component.
    void setResultName(const std::string& aResultName);
    void setValid(bool aValid) { valid = aValid; }
    // The dotted IP a UDP result came from; empty for results through the
    // hub and for the engine's own.
    void setSenderIp(const std::string& aIp) { senderIp = aIp; }

    Path::Type getType() const { return type; }
    const std::string& getTypeStr() const { return typeStr; }
    uint32_t getSlots() const { return slots; }
    uint32_t getFreeSlots() const { return freeSlots; }
    int64_t getSize() const { return size; }
    const TTHValue& getTTH() const { return tth; }
    const std::string& getAnswerNick() const { return answerNick; }
    const std::string& getSearchingNick() const { return searchingNick; }
    const std::string& getName() const { return name; }
    const std::string& getResultName() const { return resultName; }
    bool getValid() const { return valid; }
    const std::string& getSenderIp() const { return senderIp; }

    // The $SR text from `nick` for the hub named `hubName` at `hubAddress`
    // (dotted IP and port). A non-empty `targetNick` routes it through the
    // hub to that passive searcher.
    std::string toSR(const std::string& nick, const std::string& hubName, const std::string& hubAddress,
                     const std::string& targetNick) const;

private:
    Path::Type type;
    std::string typeStr;
    uint32_t slots;
    uint32_t freeSlots;
    int64_t size;
    TTHValue tth;
    std::string answerNick;
    std::string searchingNick;
    std::string name;
    std::string resultName;
    bool valid;
    std::string senderIp;
};
