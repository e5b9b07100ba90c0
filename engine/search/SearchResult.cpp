#include "search/SearchResult.h"

#include "NmdcCharset.h"
#include "netcore/str.h"

namespace {

const char SEPARATOR = '\x05';

// Names come from the share and hub names from the hub: a "|" or "$" in
// them would end or split the $SR, so they go out as NMDC escapes.
std::string escapeNmdc(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '|')
            out += "&#124;";
        else if (c == '$')
            out += "&#36;";
        else
            out += c;
    }
    return out;
}

} // namespace

SearchResult::SearchResult() : type(Path::TYPE_DIR), slots(0), freeSlots(0), size(0), valid(false) {}

void SearchResult::setResultName(const std::string& aResultName) {
    resultName = aResultName;
    name = Path::getFileName(aResultName);
}

std::string SearchResult::toSR(const std::string& nick, const std::string& hubName, const std::string& hubAddress,
                               const std::string& targetNick) const {
    const bool isFile = type == Path::TYPE_FILE;
    std::string text = "$SR " + nick + " " + escapeNmdc(NmdcCharset::fromUtf8(resultName));
    if (isFile)
        text += SEPARATOR + str::toStr(static_cast<long long>(size));
    text += " " + str::toStr(static_cast<unsigned int>(freeSlots)) + "/" + str::toStr(static_cast<unsigned int>(slots));
    text += SEPARATOR;
    text += isFile ? "TTH:" + tth.toBase32() : escapeNmdc(hubName);
    text += " (" + hubAddress + ")";
    if (!targetNick.empty())
        text += SEPARATOR + targetNick;
    text += "|";
    return text;
}
