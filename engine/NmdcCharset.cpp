#include "NmdcCharset.h"

#include <cerrno>
#include <iconv.h>

const char* const NmdcCharset::NAME = "cp1251";

namespace {

const char REPLACEMENT = '_';

bool isUtf8Continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// How many input bytes one unconvertible character takes.
size_t badSequenceLength(const char* in, size_t left, bool inputIsUtf8) {
    size_t length = 1;
    if (inputIsUtf8) {
        while (length < left && isUtf8Continuation(in[length]))
            ++length;
    }
    return length;
}

class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : handle(iconv_open(to, from)) {}
    ~IconvHandle() {
        if (valid())
            iconv_close(handle);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;

    bool valid() const { return handle != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return handle; }

private:
    iconv_t handle;
};

std::string convert(const std::string& text, const char* to, const char* from, bool inputIsUtf8) {
    IconvHandle converter(to, from);
    // Without the code page (no gconv module) the text goes out unchanged.
    if (!converter.valid() || text.empty())
        return text;
    std::string out;
    // UTF-8 output takes at most three bytes per cp1251 byte.
    char buffer[4096];
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof(buffer);
        const size_t result = iconv(converter.get(), &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, outPtr - buffer);
        if (result != static_cast<size_t>(-1) || errno == E2BIG)
            continue;
        // EILSEQ or EINVAL: replace the offending character and go on.
        const size_t skip = badSequenceLength(in, inLeft, inputIsUtf8);
        out += REPLACEMENT;
        in += skip;
        inLeft -= skip;
        iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

} // namespace

std::string NmdcCharset::fromUtf8(const std::string& utf8) {
    return convert(utf8, NAME, "UTF-8", true);
}

std::string NmdcCharset::toUtf8(const std::string& cp1251) {
    return convert(cp1251, "UTF-8", NAME, false);
}
