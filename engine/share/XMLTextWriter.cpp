/*
 * Appends XML text straight to the caller's string and keeps a depth counter for TAB indentation.
 * open writes a start tag and raises the depth. close lowers it before indenting the end tag. leaf
 * writes a self-closed element, or one holding text, at the current depth.
 */
#include "XMLTextWriter.h"

#include "SimpleXML.h"

namespace {
const char* const LINE_END = "\r\n";
} // namespace

void XMLTextWriter::open(const char* name, std::initializer_list<Attrib> attribs) {
    startTag(name, attribs);
    out += '>';
    out += LINE_END;
    ++depth;
}

void XMLTextWriter::close(const char* name) {
    // The depth drops before indenting so that the end tag lines up with its start tag.
    --depth;
    out.append(depth, '\t');
    out += "</";
    out += name;
    out += '>';
    out += LINE_END;
}

void XMLTextWriter::leaf(const char* name, std::initializer_list<Attrib> attribs, std::string_view data) {
    startTag(name, attribs);
    // Empty text gives the "/>" form that toXML uses for an element without content.
    if (data.empty()) {
        out += "/>";
    } else {
        out += '>';
        appendEscaped(data, false);
        out += "</";
        out += name;
        out += '>';
    }
    out += LINE_END;
}

void XMLTextWriter::startTag(const char* name, std::initializer_list<Attrib> attribs) {
    out.append(depth, '\t');
    out += '<';
    out += name;
    for (const Attrib& attrib : attribs) {
        out += ' ';
        out += attrib.first;
        out += "=\"";
        appendEscaped(attrib.second, true);
        out += '"';
    }
}

void XMLTextWriter::appendEscaped(std::string_view text, bool attrib) {
    size_t plainStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // entityFor is null for a character that needs no escape, so plain runs are copied whole.
        // For "a<b", "a" is copied, then the entity, then "b" after the loop.
        if (const char* entity = SimpleXML::entityFor(text[i], attrib)) {
            out.append(text, plainStart, i - plainStart);
            out += entity;
            plainStart = i + 1;
        }
    }
    out.append(text, plainStart, std::string_view::npos);
}
