/*
 * Scans text as UTF-8 one sequence at a time, judging each by one shared length test: isClean
 * stops at the first rejected sequence, and clean copies accepted sequences while putting the
 * replacement in place of each rejected byte, then resumes at the next byte.
 */
#include "XMLCharFilter.h"

#include <cstddef>
#include <cstdint>

namespace {

bool isForbiddenControl(unsigned char c) {
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// Length of the well-formed, XML-allowed UTF-8 sequence at pos, or 0.
size_t allowedSequenceLength(const std::string& text, size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80)
        return isForbiddenControl(lead) ? 0 : 1;
    size_t length;
    uint32_t codePoint;
    uint32_t smallest;
    // The lead byte's high bits give the length and its low bits start the code point; smallest is
    // the least value that needs that length.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        codePoint = lead & 0x1F;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        codePoint = lead & 0x0F;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        codePoint = lead & 0x07;
        smallest = 0x10000;
    } else {
        // A continuation byte (10xxxxxx) or a byte of 0xF8 and above cannot lead a sequence.
        return 0;
    }
    // A sequence running past the end of the text counts as rejected.
    if (pos + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Example: C0 AF decodes to 0x2F, below smallest 0x80, so that overlong slash is rejected.
    const bool overlong = codePoint < smallest;
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    const bool nonCharacter = codePoint == 0xFFFE || codePoint == 0xFFFF;
    if (overlong || surrogate || nonCharacter || codePoint > 0x10FFFF)
        return 0;
    return length;
}

} // namespace

const char* const XMLCharFilter::REPLACEMENT = "\xEF\xBF\xBD";

bool XMLCharFilter::isClean(const std::string& text) {
    for (size_t pos = 0; pos < text.size();) {
        const size_t length = allowedSequenceLength(text, pos);
        if (length == 0)
            return false;
        pos += length;
    }
    return true;
}

std::string XMLCharFilter::clean(const std::string& text) {
    // Answers are mostly clean: copy only when something must change.
    if (isClean(text))
        return text;
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t pos = 0; pos < text.size();) {
        const size_t length = allowedSequenceLength(text, pos);
        if (length == 0) {
            // One replacement per rejected byte: the next byte may start a
            // good sequence again.
            out += REPLACEMENT;
            ++pos;
            continue;
        }
        out.append(text, pos, length);
        pos += length;
    }
    return out;
}
