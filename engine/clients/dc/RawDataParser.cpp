/*
 * Wraps the input in a record capped at the bytes still expected; only expect and taken change
 * that count.
 */
#include "clients/dc/RawDataParser.h"

#include <algorithm>

RawDataParser::RawDataParser() : IParser("IParser") {}

IParser::ParsedCommandBase* RawDataParser::ParseNext(const char* data, size_t length) {
    if (remaining == 0)
        throw IParser::Exception();
    auto* record = new ParsedCommandBase();
    record->data = data;
    record->length = std::min<uint64_t>(length, remaining);
    return record;
}
