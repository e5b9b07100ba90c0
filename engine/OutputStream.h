#pragma once

#include <cstddef>
#include <string>

// Byte sink that the XML writer and the file-list compressor write through.
class OutputStream {
public:
    virtual ~OutputStream() = default;

    // Returns how many bytes the stream passed on; a filtering stream may hold
    // data back, so this is not necessarily aLen.
    virtual size_t write(const void* aBuf, size_t aLen) = 0;
    virtual size_t flush() = 0;

    size_t write(const std::string& aString) { return write(aString.data(), aString.size()); }
};
