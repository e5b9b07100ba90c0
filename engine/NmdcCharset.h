#pragma once

#include <string>

// The code page NMDC hubs and peers use for search patterns and result
// names ("cp1251"), converted with the C library's iconv. Everything else
// the engine sends or reads is passed on as bytes.
//
// A character the target cannot hold, and a byte that is not valid input,
// becomes one "_", so a conversion never fails and never stops early.
// Stateless; any thread.
class NmdcCharset {
public:
    static const char* const NAME; // "cp1251"

    static std::string fromUtf8(const std::string& utf8);
    static std::string toUtf8(const std::string& cp1251);
};
