#pragma once

#include <cstdint>

#include "IParser.h"

// The parser of a download's raw-data phase: hands the buffered input on as
// one raw record ("CommandBase"), but never more than the bytes the peer
// announced and that have not been taken yet, so whatever follows them is
// left for the command parser. The connection tells it what it took.
// Loop thread of its connection only.
class RawDataParser : public IParser {
public:
    RawDataParser();

    // A new transfer of aBytes.
    void expect(uint64_t aBytes) { remaining = aBytes; }
    void taken(uint64_t aBytes) { remaining -= aBytes < remaining ? aBytes : remaining; }
    uint64_t left() const { return remaining; }

    // Throws IParser::Exception once nothing more is expected.
    ParsedCommandBase* ParseNext(const char* data, size_t length) override;

private:
    uint64_t remaining = 0;
};
