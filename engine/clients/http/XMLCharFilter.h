#pragma once

#include <string>

// Makes text acceptable to any XML reader before it leaves in an API answer.
// Names in these answers come from the network (search results) and from
// the local file system, and may hold control characters or bytes that are
// not UTF-8; SimpleXML writes them as they are (its own files must read back
// byte for byte), so the answers are cleaned here instead.
//
// Replaced, each by U+FFFD: the control characters XML 1.0 forbids (all
// below 0x20 except TAB, LF and CR), U+FFFE and U+FFFF, and every byte that
// does not start or belong to a well-formed UTF-8 sequence (overlong forms,
// surrogates and code points above U+10FFFF included). Everything else is
// kept, so markup (which is plain ASCII) passes unchanged and a whole
// document can be cleaned at once. Stateless; any thread.
class XMLCharFilter {
public:
    static const char* const REPLACEMENT; // U+FFFD in UTF-8

    static bool isClean(const std::string& text);
    static std::string clean(const std::string& text);
};
