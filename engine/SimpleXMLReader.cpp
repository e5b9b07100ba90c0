/*
 * Parses XML text in one forward pass: fromXML walks the content of one element, hands
 * declarations, comments and attribute lists to the helpers below, and recurses into each child,
 * reporting every tag to the CallBack as it goes. The members attribs and data are scratch buffers
 * refilled for each tag, so the callback must use them before parsing moves on.
 */
#include "SimpleXMLReader.h"

#include <string_view>

#include "SimpleXML.h"
#include "SimpleXMLException.h"
#include "Text.h"

namespace {
typedef std::string::size_type Pos;
const Pos npos = std::string::npos;

SimpleXMLException missingEndTag(const std::string& aName) {
    return SimpleXMLException("Missing end tag in " + aName);
}

SimpleXMLException missingGt(const std::string& aName) {
    return SimpleXMLException("Missing '>' in " + aName);
}

// Only the space character counts as blank; tabs and line breaks stop the skip. Returns npos when
// nothing but spaces is left.
Pos skipBlanks(const std::string& aXml, Pos aPos) {
    return aXml.find_first_not_of(' ', aPos);
}
} // namespace

// The encoding stays UTF-8 until a declaration names another; it applies to text and attributes
// escaped after that point.
SimpleXMLReader::SimpleXMLReader(CallBack* aCallback) : cb(aCallback), encoding(Text::utf8) {}

Pos SimpleXMLReader::fromXML(const std::string& aXml, const std::string& aName, Pos aStart,
                             int aDepth) {
    Pos pos = aStart;
    bool hadChild = false;

    for (;;) {
        const Pos lt = aXml.find('<', pos);
        if (lt == npos) {
            if (aDepth == 0)
                return aXml.size();
            throw missingEndTag(aName);
        }
        // Checked at every '<', so content at depth 201 throws at its first tag, even its own end
        // tag.
        if (aDepth > MAX_DEPTH)
            throw SimpleXMLException("Too many nested tags (depth >" + std::to_string(MAX_DEPTH) +
                                     ")");
        // A tag needs at least three characters from its '<'; text ending in "<a" throws here, at
        // depth 0 too.
        if (aXml.size() - lt < 3)
            throw missingEndTag(aName);

        const char next = aXml[lt + 1];
        if (next == '?') {
            pos = readDeclaration(aXml, lt, aName);
            continue;
        }
        if (aXml.compare(lt + 1, 3, "!--") == 0) {
            pos = skipComment(aXml, lt, aName);
            continue;
        }
        if (next == '/') {
            const Pos nameStart = lt + 2;
            // The end tag must name this very element; the size test keeps the index of the
            // following '>' inside the text.
            if (aXml.compare(nameStart, aName.size(), aName) != 0 ||
                nameStart + aName.size() >= aXml.size() || aXml[nameStart + aName.size()] != '>')
                throw missingEndTag(aName);
            // Text of an element that had children is dropped: in "<a><b/>t</a>" the end of a
            // reports empty data, while "<a>t</a>" reports "t".
            if (hadChild) {
                data.clear();
            } else {
                data.assign(aXml, aStart, lt - aStart);
                SimpleXML::escape(data, false, true, encoding);
            }
            return nameStart + aName.size() + 1;
        }

        // A start tag.
        hadChild = true;
        const Pos nameEnd = aXml.find_first_of(" />", lt + 1);
        if (nameEnd == npos)
            throw missingGt(aName);
        const std::string name = aXml.substr(lt + 1, nameEnd - lt - 1);

        Pos p = skipBlanks(aXml, nameEnd);
        if (p == npos)
            throw missingGt(name);
        attribs.clear();
        // readAttributes stops on the '/' or '>' that closes the list, so aXml[p] below is one of
        // these two either way.
        if (aXml[p] != '/' && aXml[p] != '>')
            p = readAttributes(aXml, p, name);

        if (aXml[p] == '>') {
            cb->startTag(name, attribs, false);
            // The child's end tag leaves its text in data, which endTag must read now, before the
            // next sibling overwrites it.
            pos = fromXML(aXml, name, p + 1, aDepth + 1);
            cb->endTag(name, data);
        } else {
            cb->startTag(name, attribs, true);
            pos = p + 1;
        }
    }
}

Pos SimpleXMLReader::readDeclaration(const std::string& aXml, Pos aPos, const std::string& aName) {
    const Pos bodyStart = aPos + 2;
    const Pos end = aXml.find("?>", bodyStart);
    if (end == npos)
        throw SimpleXMLException("Missing '?>' in " + aName);

    // Searched only inside the declaration, so that many declarations cannot
    // make the scan quadratic.
    static const std::string_view key = "encoding=\"";
    const std::string_view body = std::string_view(aXml).substr(bodyStart, end - bodyStart);
    const Pos keyPos = body.find(key);
    if (keyPos != npos) {
        const Pos valueStart = keyPos + key.size();
        const Pos valueEnd = body.find('"', valueStart);
        if (valueEnd != npos)
            encoding.assign(body.substr(valueStart, valueEnd - valueStart));
    }
    return end + 2;
}

Pos SimpleXMLReader::skipComment(const std::string& aXml, Pos aPos,
                                 const std::string& aName) const {
    const Pos end = aXml.find("-->", aPos + 4);
    if (end == npos)
        throw SimpleXMLException("Missing '-->' in " + aName);
    return end + 3;
}

Pos SimpleXMLReader::readAttributes(const std::string& aXml, Pos aPos,
                                    const std::string& aTagName) {
    for (;;) {
        // The first of these characters must be '=': a blank or quote before it, as in "x ='1'",
        // or a bare "x", throws.
        const Pos eq = aXml.find_first_of("= \"'/>", aPos);
        if (eq == npos || aXml[eq] != '=')
            throw SimpleXMLException("Missing '=' in " + aTagName);

        const Pos quotePos = eq + 1;
        // The quote must follow '=' directly; the value runs to the next quote of the same kind,
        // so the other kind may appear inside.
        if (quotePos >= aXml.size() || (aXml[quotePos] != '"' && aXml[quotePos] != '\''))
            throw SimpleXMLException("Invalid character after '=' in " + aTagName);
        const char quote = aXml[quotePos];
        const Pos valueEnd = aXml.find(quote, quotePos + 1);
        if (valueEnd == npos)
            throw SimpleXMLException(std::string("Missing '") + quote + "' in " + aTagName);

        attribs.emplace_back(aXml.substr(aPos, eq - aPos),
                             aXml.substr(quotePos + 1, valueEnd - quotePos - 1));
        SimpleXML::escape(attribs.back().second, true, true, encoding);

        aPos = skipBlanks(aXml, valueEnd + 1);
        if (aPos == npos)
            throw missingGt(aTagName);
        if (aXml[aPos] == '/' || aXml[aPos] == '>')
            return aPos;
    }
}
