#include "Text.h"

#include <clocale>
#include <cstring>
#include <cwctype>

#include <langinfo.h>

const std::string Text::utf8 = "UTF-8";
std::string Text::systemCharset;

namespace {

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

bool ctypeIsUtf8() {
    const char* codeset = nl_langinfo(CODESET);
    return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// Sequences of four bytes or more are rejected as a whole: the caller skips
// the lead byte and the continuation bytes that follow it, at most limit - 1.
int skipLongSequence(const unsigned char* str, int limit) {
    int following = 0;
    while (following < limit - 1 && (str[1 + following] & 0x80))
        ++following;
    return -(1 + following);
}

// The length of the bidirectional control the text ends with, 0 if none.
// U+061C is the two bytes D8 9C; the others are three-byte sequences led by
// E2 (80 8E/8F, 80 AA-AE, 81 A6-A9). Neither D8 nor E2 is ever a
// continuation byte, so wherever these bytes stand a decoder reads them as
// that character, whatever invalid bytes come before.
size_t bidiControlAtEnd(const std::string& text) {
    const size_t n = text.size();
    if (n >= 2 && static_cast<unsigned char>(text[n - 2]) == 0xD8 &&
        static_cast<unsigned char>(text[n - 1]) == 0x9C)
        return 2;
    if (n < 3 || static_cast<unsigned char>(text[n - 3]) != 0xE2)
        return 0;
    const auto second = static_cast<unsigned char>(text[n - 2]);
    const auto third = static_cast<unsigned char>(text[n - 1]);
    if (second == 0x80)
        return third == 0x8E || third == 0x8F || (third >= 0xAA && third <= 0xAE) ? 3 : 0;
    return second == 0x81 && third >= 0xA6 && third <= 0xA9 ? 3 : 0;
}

} // namespace

void Text::initialize() {
    std::setlocale(LC_ALL, "");
    // Lower-casing must map non-ASCII letters (Cyrillic names in searches and
    // comparisons) even when the environment says C/POSIX; the text is
    // UTF-8 whatever the environment claims, so only LC_CTYPE is changed.
    if (!ctypeIsUtf8()) {
        for (const char* name : {"C.UTF-8", "en_US.UTF-8"}) {
            if (std::setlocale(LC_CTYPE, name) && ctypeIsUtf8())
                break;
        }
    }
    // Protocol texts, settings and API answers write and read numbers with
    // the C library; a locale's decimal comma must not leak into them.
    std::setlocale(LC_NUMERIC, "C");
    systemCharset = utf8;
}

const std::string& Text::convert(const std::string& str, std::string&, const std::string&, const std::string&) {
    return str;
}

std::string Text::toUtf8(const std::string& str, const std::string&) {
    return str;
}

std::string Text::fromUtf8(const std::string& str, const std::string&) {
    return str;
}

int Text::utf8ToWc(const char* text, wchar_t& c) {
    const auto* str = reinterpret_cast<const unsigned char*>(text);
    const unsigned char lead = str[0];

    if (lead < 0x80) {
        c = lead;
        return 1;
    }
    if (lead < 0xC0) // a continuation byte cannot start a sequence
        return -1;
    if (lead < 0xE0) {
        if (!isContinuation(str[1]))
            return -1;
        if (lead == 0xC0 || lead == 0xC1) // overlong
            return -2;
        c = static_cast<wchar_t>(((lead & 0x1F) << 6) | (str[1] & 0x3F));
        return 2;
    }
    if (lead < 0xF0) {
        if (!isContinuation(str[1]))
            return -1;
        if (!isContinuation(str[2]))
            return -2;
        if ((lead & 0x0F) == 0x0D && (str[1] & 0x20)) // UTF-16 surrogate
            return -3;
        if (lead == 0xE0 && str[1] < 0xA0) // overlong
            return -3;
        c = static_cast<wchar_t>(((lead & 0x0F) << 12) | ((str[1] & 0x3F) << 6) | (str[2] & 0x3F));
        return 3;
    }
    if (lead < 0xF8)
        return skipLongSequence(str, 4);
    if (lead < 0xFC)
        return skipLongSequence(str, 5);
    if (lead < 0xFE)
        return skipLongSequence(str, 6);
    return -1;
}

void Text::wcToUtf8(wchar_t c, std::string& str) {
    const auto code = static_cast<unsigned long>(c);
    if (code < 0x80) {
        str += static_cast<char>(code);
    } else if (code < 0x800) {
        str += static_cast<char>(0xC0 | (code >> 6));
        str += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        str += static_cast<char>(0xE0 | (code >> 12));
        str += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        str += static_cast<char>(0x80 | (code & 0x3F));
    }
}

wchar_t Text::toLower(wchar_t c) {
    return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

std::string& Text::toLower(const std::string& str, std::string& tmp) {
    if (str.empty())
        return tmp;
    tmp.reserve(tmp.size() + str.size());
    const char* p = str.c_str();
    const char* const end = p + str.size();
    while (p < end) {
        wchar_t c = 0;
        const int n = utf8ToWc(p, c);
        if (n < 0) {
            tmp += '_';
            p += -n;
        } else {
            wcToUtf8(toLower(c), tmp);
            p += n;
        }
    }
    return tmp;
}

std::string Text::toLower(const std::string& str) {
    std::string tmp;
    return toLower(str, tmp);
}

// A control is dropped as soon as its last byte is in: checking only the
// end after each byte also catches one that a drop has just joined from
// the bytes on both of its sides ("\xE2" + control + "\x80\xAE").
std::string Text::withoutBidiControls(const std::string& str) {
    std::string result;
    result.reserve(str.size());
    for (char c : str) {
        result += c;
        result.resize(result.size() - bidiControlAtEnd(result));
    }
    return result;
}
