// Feeds arbitrary bytes to the NMDC parser the way a connection does: every
// record must lie inside the buffer and consume at least one byte, and the
// connection's pre-check must never hold back a command that is whole.
#include "DCParser.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

bool isWhole(DCParser& parser, const char* data, size_t length) {
    try {
        IParser::Free(parser.ParseNext(data, length));
        return true;
    } catch (const IParser::Exception&) {
        return false;
    }
}

// The first byte picks where the input is split in two reads.
void checkPreCheck(DCParser& parser, const char* data, size_t length, size_t firstRead) {
    if (firstRead == 0 || firstRead >= length || isWhole(parser, data, firstRead))
        return;
    if (!parser.MayHoldWholeCommand(data, length, firstRead) && isWhole(parser, data, length))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 1)
        return 0;
    const size_t firstRead = input[0];
    const std::string buffer(reinterpret_cast<const char*>(input + 1), size - 1);
    DCParser parser;
    size_t offset = 0;
    while (offset < buffer.size()) {
        const char* data = buffer.data() + offset;
        const size_t length = buffer.size() - offset;
        checkPreCheck(parser, data, length, firstRead);
        IParser::ParsedCommandBase* record = nullptr;
        try {
            record = parser.ParseNext(data, length);
        } catch (const IParser::Exception&) {
            break;
        }
        if (record->data != data || record->length == 0 || record->length > length)
            __builtin_trap();
        (void)record->Name();
        offset += record->length;
        IParser::Free(record);
    }
    return 0;
}
