/*
 * Turns the element tree into indented text with entities escaped, and builds the tree again from
 * SimpleXMLReader callbacks through TagReader. Reading and building both go through a cursor: the
 * current tag, an index into its children, a visited flag and a stack of outer indices. addTag and
 * the find calls select a child, and stepIn then enters it. fromXML resets this state, so one
 * object can be filled again.
 */
#include "SimpleXML.h"

#include "OutputStream.h"
#include "StringOutputStream.h"
#include "Text.h"
#include "Util.h"
#include "netcore/str.h"

// Apostrophe and quote are replaced only in attribute mode; in element text they are written as
// they are.
const char* SimpleXML::entityFor(char aChar, bool aAttrib) {
    switch (aChar) {
    case '<':
        return "&lt;";
    case '&':
        return "&amp;";
    case '>':
        return "&gt;";
    case '\'':
        return aAttrib ? "&apos;" : nullptr;
    case '"':
        return aAttrib ? "&quot;" : nullptr;
    default:
        return nullptr;
    }
}

const std::string SimpleXML::utf8Header =
    "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n";

namespace {
const char* const LINE_END = "\r\n";

const char* specialChars(bool aAttrib) {
    return aAttrib ? "<&>'\"" : "<&>";
}

// Each entity adds its length minus the one character it replaces: "a<b" in text mode is 3 + (4 -
// 1) = 6, the length of "a&lt;b".
size_t escapedSize(const std::string& aText, bool aAttrib) {
    size_t size = aText.size();
    for (char c : aText) {
        if (const char* entity = SimpleXML::entityFor(c, aAttrib))
            size += std::char_traits<char>::length(entity) - 1;
    }
    return size;
}

// One scan, appending into a string the caller has already sized.
void appendEscaped(std::string& aOut, const std::string& aText, bool aAttrib) {
    // plainStart marks where the run not yet copied begins. For "a&b", the entity at i = 1 copies
    // "a" and then "&amp;", and the tail "b" is copied after the loop.
    size_t plainStart = 0;
    for (size_t i = 0; i < aText.size(); ++i) {
        if (const char* entity = SimpleXML::entityFor(aText[i], aAttrib)) {
            aOut.append(aText, plainStart, i - plainStart);
            aOut += entity;
            plainStart = i + 1;
        }
    }
    aOut.append(aText, plainStart, std::string::npos);
}

// Length of the entity at aPos that the reader decodes, 0 for none.
size_t decodableEntity(const std::string& aText, size_t aPos, bool aAttrib, char& aChar) {
    struct Entity {
        const char* text;
        size_t len;
        char ch;
        bool attribOnly;
    };
    // The set matches entityFor. Attribute-only entries are skipped in text mode, so "&quot;" in
    // element text stays literal.
    static const Entity entities[] = {
        {"&lt;", 4, '<', false},   {"&amp;", 5, '&', false}, {"&gt;", 4, '>', false},
        {"&apos;", 6, '\'', true}, {"&quot;", 6, '"', true},
    };
    for (const Entity& e : entities) {
        // compare with a length past the end compares a shorter substring, which is unequal, so a
        // truncated entity at the end is not matched.
        if ((aAttrib || !e.attribOnly) && aText.compare(aPos, e.len, e.text) == 0) {
            aChar = e.ch;
            return e.len;
        }
    }
    return 0;
}

// Data written on a system with bare LF line ends is read back with CR LF,
// unless the text already starts out with CR LF (or with a line feed).
bool needsCrInsertion(const std::string& aText) {
    const size_t firstLf = aText.find('\n');
    // Only the first line feed decides. A text starting with a line feed, or whose first LF
    // follows a CR, is left as it is.
    return firstLf != std::string::npos && firstLf != 0 && aText[firstLf - 1] != '\r';
}

void unescape(std::string& aText, bool aAttrib) {
    const bool addCr = needsCrInsertion(aText);
    // With no CR to add and no '&', the text is already final, so no copy is made.
    if (!addCr && aText.find('&') == std::string::npos)
        return;

    std::string out;
    // The extra room for inserted CRs is an estimate; the string grows further if more are needed.
    out.reserve(aText.size() + (addCr ? aText.size() / 8 : 0));
    const size_t len = aText.size();
    for (size_t i = 0; i < len; ++i) {
        const char c = aText[i];
        if (c == '&') {
            char decoded;
            // An '&' that starts no known entity falls through and is copied as an ordinary
            // character.
            if (const size_t entityLen = decodableEntity(aText, i, aAttrib, decoded)) {
                out += decoded;
                // The loop adds one more: "&lt;" has length 4, so i moves on by 3 here and 1 in
                // the loop.
                i += entityLen - 1;
                continue;
            }
        } else if (c == '\n' && addCr && (out.empty() || out.back() != '\r')) {
            out += '\r';
        }
        out += c;
    }
    aText.swap(out);
}
} // namespace

// ---- Tag ----

const std::string& SimpleXML::Tag::getAttrib(const std::string& aName,
                                             const std::string& aDefault) const {
    for (const StringPair& a : attribs) {
        if (a.first == aName)
            return a.second;
    }
    return aDefault;
}

std::string SimpleXML::Tag::startLine(int aIndent) const {
    // The reserve adds up the pieces appended below: four characters per attribute for the space,
    // '=' and both quotes, plus the closing forms, so the line is usually built in one allocation.
    size_t size = aIndent + 1 + name.size();
    for (const StringPair& a : attribs)
        size += 4 + a.first.size() + escapedSize(a.second, true);
    // There are three forms: an opening tag alone when there are children (toXML closes it), "/>"
    // when there is no data, and otherwise data and the end tag on one line. Data of a tag with
    // children is not written.
    if (!children.empty() || data.empty())
        size += 3;
    else
        size += 1 + escapedSize(data, false) + 2 + name.size() + 3;

    std::string line;
    line.reserve(size);
    line.append(aIndent, '\t');
    line += '<';
    line += name;
    for (const StringPair& a : attribs) {
        line += ' ';
        line += a.first;
        line += "=\"";
        appendEscaped(line, a.second, true);
        line += '"';
    }
    if (!children.empty()) {
        line += '>';
    } else if (data.empty()) {
        line += "/>";
    } else {
        line += '>';
        appendEscaped(line, data, false);
        line += "</";
        line += name;
        line += '>';
    }
    line += LINE_END;
    return line;
}

// Children are written one tab deeper, and the end tag is written at this tag's own indentation.
void SimpleXML::Tag::toXML(int aIndent, OutputStream* aStream) const {
    aStream->write(startLine(aIndent));
    if (children.empty())
        return;

    for (const auto& child : children)
        child->toXML(aIndent + 1, aStream);

    std::string line;
    line.reserve(aIndent + name.size() + 5);
    line.append(aIndent, '\t');
    line += "</";
    line += name;
    line += '>';
    line += LINE_END;
    aStream->write(line);
}

// ---- TagReader ----

void SimpleXML::TagReader::startTag(const std::string& aName, StringPairList& aAttribs,
                                    bool aSimple) {
    // The reader clears its list before the next tag, so the attributes can move.
    cur->children.push_back(std::make_unique<Tag>(aName, std::move(aAttribs), cur));
    // Moved-from lists are left in a valid but unspecified state; clearing them leaves the
    // reader's list empty.
    aAttribs.clear();
    // A self-closing tag gets no endTag call, so cur stays on the parent.
    if (!aSimple)
        cur = cur->children.back().get();
}

void SimpleXML::TagReader::endTag(const std::string&, const std::string& aData) {
    // cur has no parent only at the synthetic root, so this is an end tag with no open element.
    if (!cur->parent)
        throw SimpleXMLException("Invalid end tag");
    cur->data = aData;
    cur = cur->parent;
}

// ---- SimpleXML ----

SimpleXML::SimpleXML() : root("BOGUSROOT", std::string(), nullptr), current(&root) {}

SimpleXML::Tag& SimpleXML::selectedChild() const {
    // A caller error; throwing keeps a release build from reading past the end.
    if (atEnd())
        throw SimpleXMLException("No child is selected");
    return *current->children[cursor];
}

void SimpleXML::addTag(const std::string& aName, const std::string& aData) {
    if (aName.empty())
        throw SimpleXMLException("Empty tag names not allowed");
    // The synthetic root may hold only one document element.
    if (current == &root && !root.children.empty())
        throw SimpleXMLException("Only one root tag allowed");

    current->children.push_back(std::make_unique<Tag>(aName, aData, current));
    // The new child is selected, so addChildAttrib and stepIn act on it.
    cursor = current->children.size() - 1;
}

void SimpleXML::addTag(const std::string& aName, const TTHValue& aData) {
    addTag(aName, str::toStr(aData));
}

void SimpleXML::addAttrib(const std::string& aName, const std::string& aValue) {
    // An attribute needs a real tag, so stepIn must have entered one first.
    if (current == &root)
        throw SimpleXMLException("No tag is currently selected");
    current->attribs.emplace_back(aName, aValue);
}

void SimpleXML::addAttrib(const std::string& aName, const TTHValue& aValue) {
    addAttrib(aName, str::toStr(aValue));
}

void SimpleXML::addChildAttrib(const std::string& aName, const std::string& aValue) {
    selectedChild().attribs.emplace_back(aName, aValue);
}

void SimpleXML::addChildAttrib(const std::string& aName, const TTHValue& aValue) {
    addChildAttrib(aName, str::toStr(aValue));
}

void SimpleXML::stepIn() {
    Tag& child = selectedChild();
    // The saved index lets stepOut return to this same child. visited false makes the first
    // nextChild or findChild look at index 0 itself.
    outerCursors.push_back(cursor);
    current = &child;
    cursor = 0;
    visited = false;
}

void SimpleXML::stepOut() {
    if (current == &root)
        throw SimpleXMLException("Already at lowest level");
    current = current->parent;
    cursor = outerCursors.back();
    outerCursors.pop_back();
    // After stepOut, the child just left counts as visited, so the next search moves past it.
    visited = true;
}

void SimpleXML::resetCurrentChild() {
    cursor = 0;
    visited = false;
}

bool SimpleXML::nextChild() {
    // visited means the cursor is on a child already returned. After a reset, the first call
    // returns child 0 without moving, and the second moves to 1.
    if (visited && !atEnd())
        ++cursor;
    if (atEnd())
        return false;
    visited = true;
    return true;
}

bool SimpleXML::findChild(const std::string& aName) {
    // A failed search leaves the cursor at the end, so every later search fails until
    // resetCurrentChild.
    if (visited && !atEnd())
        ++cursor;
    const Tag::List& children = current->children;
    for (; cursor < children.size(); ++cursor) {
        if (children[cursor]->name == aName) {
            visited = true;
            return true;
        }
    }
    return false;
}

void SimpleXML::fromXML(const std::string& aXml) {
    root.children.clear();
    current = &root;
    outerCursors.clear();
    resetCurrentChild();

    TagReader tagReader(&root);
    SimpleXMLReader(&tagReader).fromXML(aXml);

    // The reader may accept zero or several top-level elements; the tree requires exactly one.
    if (root.children.size() != 1)
        throw SimpleXMLException("Invalid XML file, missing or multiple root tags");
    resetCurrentChild();
}

void SimpleXML::toXML(OutputStream* aStream) const {
    // The root is synthetic, so only its single child is written; an empty document writes
    // nothing.
    if (!root.children.empty())
        root.children.front()->toXML(0, aStream);
}

std::string SimpleXML::toXML() const {
    std::string out;
    StringOutputStream stream(out);
    toXML(&stream);
    return out;
}

bool SimpleXML::needsEscape(const std::string& aString, bool aAttrib, bool aLoading,
                            const std::string& aEncoding) {
    // Any encoding other than UTF-8 is reported as needing escape.
    if (Util::stricmp(aEncoding, Text::utf8) != 0)
        return true;
    if (aLoading)
        return aString.find('&') != std::string::npos;
    return aString.find_first_of(specialChars(aAttrib)) != std::string::npos;
}

void SimpleXML::escape(std::string& aString, bool aAttrib, bool aLoading, const std::string&) {
    // The encoding is only recorded: the engine's texts are UTF-8 bytes and
    // are never converted here.
    if (aLoading) {
        unescape(aString, aAttrib);
        return;
    }
    // Text with none of the special characters is left untouched and not copied.
    if (aString.find_first_of(specialChars(aAttrib)) == std::string::npos)
        return;
    std::string out;
    out.reserve(escapedSize(aString, aAttrib));
    appendEscaped(out, aString, aAttrib);
    aString.swap(out);
}
