#pragma once

#include "OutputStream.h"

// Appends everything written to a string that the caller owns and keeps alive.
class StringOutputStream : public OutputStream {
public:
    explicit StringOutputStream(std::string& aOut) : str(aOut) {}

    using OutputStream::write;
    size_t write(const void* aBuf, size_t aLen) override {
        str.append(static_cast<const char*>(aBuf), aLen);
        return aLen;
    }
    size_t flush() override { return 0; }

private:
    std::string& str;
};
