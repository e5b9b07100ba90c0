#pragma once

#include <string>

// The engine's text helpers. All engine text is UTF-8 and stays UTF-8: the
// character-set conversions are the identity, so a name reaches the file
// system, the network and the page byte for byte as it came. What does work
// is decoding/encoding one UTF-8 sequence and lower-casing UTF-8 text.
//
// Characters above U+FFFF (four-byte sequences) are treated as invalid by
// design: the decoder rejects them and the caller skips all their bytes.
class Text {
public:
    static const std::string utf8;
    // Empty until initialize(), then "UTF-8".
    static std::string systemCharset;

    // Sets the C library's locale from the environment. Call once, before
    // other threads run: setlocale is process-wide and not thread-safe.
    static void initialize();

    static const std::string& convert(const std::string& str, std::string& tmp, const std::string& fromCharset,
                                      const std::string& toCharset);
    static std::string toUtf8(const std::string& str, const std::string& fromCharset = systemCharset);
    static std::string fromUtf8(const std::string& str, const std::string& toCharset = systemCharset);

    // Decodes the sequence starting at str (which is NUL-terminated; no byte
    // past the NUL is read). Returns its length with c set, or minus the
    // number of bytes to skip with c untouched.
    static int utf8ToWc(const char* str, wchar_t& c);
    // Appends c (at most U+FFFF) as UTF-8.
    static void wcToUtf8(wchar_t c, std::string& str);

    static wchar_t toLower(wchar_t c);
    // Appends the lower-cased text to tmp and returns tmp; every rejected
    // sequence becomes one "_".
    static std::string& toLower(const std::string& str, std::string& tmp);
    static std::string toLower(const std::string& str);

    // The text without the bidirectional controls U+061C, U+200E, U+200F,
    // U+202A-U+202E and U+2066-U+2069, which would make a name read in
    // another order than it is (a right-to-left override turns
    // "x\u202Egpj.exe" into what looks like "xexe.jpg"). Every other byte
    // stays, invalid sequences included, and what is left holds none of
    // them either: bytes around a dropped one never join into a new one.
    static std::string withoutBidiControls(const std::string& str);
};
