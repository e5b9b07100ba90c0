// Feeds arbitrary bytes to the local API's request parser the way a
// connection does: the whole input at once, then again in reads of a size
// taken from the input. Each parse either throws IParser::Exception
// or returns a record that consumes at least one and at most the given
// bytes; both feeds must give the same records.
#include "HTTPParser.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Seen {
    std::string method;
    std::string url;
    std::map<int, std::string> pathParts;
    std::map<std::string, std::string> getVars;
    int64_t rangeFirst;
    int64_t rangeLast;
    bool malformed;
    bool oversized;
    uint64_t length;

    bool operator==(const Seen& o) const {
        return method == o.method && url == o.url && pathParts == o.pathParts &&
               getVars == o.getVars && rangeFirst == o.rangeFirst && rangeLast == o.rangeLast &&
               malformed == o.malformed && oversized == o.oversized && length == o.length;
    }
};

// Parses what arrives in reads of the given size (0: all at once), as a
// connection does, and returns the records in order.
std::vector<Seen> feed(const std::string& input, size_t readSize) {
    HTTPParser parser;
    std::vector<Seen> records;
    std::string buffer;
    size_t offset = 0;
    size_t knownIncomplete = 0;
    while (offset < input.size()) {
        const size_t chunk = readSize == 0 ? input.size() : readSize;
        buffer.append(input, offset, chunk);
        offset += std::min(chunk, input.size() - offset);
        while (!buffer.empty()) {
            if (knownIncomplete > 0 &&
                !parser.MayHoldWholeCommand(buffer.data(), buffer.size(), knownIncomplete))
                break;
            std::unique_ptr<IParser::ParsedCommandBase> parsed;
            try {
                parsed.reset(parser.ParseNext(buffer.data(), buffer.size()));
            } catch (const IParser::Exception&) {
                knownIncomplete = buffer.size();
                break;
            }
            auto* command = dynamic_cast<HTTPParser::HTTPCommand*>(parsed.get());
            if (!command || command->length == 0 || command->length > buffer.size() ||
                command->data != buffer.data())
                std::abort();
            // Where an oversized block is noticed depends on the reads; the
            // connection closes after it, so nothing after it counts.
            records.push_back(Seen{command->method, command->url, command->pathParts,
                                   command->getVars, command->rangeFirst, command->rangeLast,
                                   command->malformed, command->oversized,
                                   command->oversized ? 0 : command->length});
            if (command->oversized)
                return records;
            buffer.erase(0, static_cast<size_t>(command->length));
            knownIncomplete = 0;
        }
    }
    return records;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the read size of the second feed.
    const size_t readSize = 1 + data[0] % 64;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (feed(input, 0) != feed(input, readSize))
        std::abort();
    return 0;
}
