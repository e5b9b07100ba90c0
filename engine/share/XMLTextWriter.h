#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// Writes the engine's XML text form, the very bytes SimpleXML::toXML gives
// for the same document (TAB indentation, CR LF line ends, "/>" for an
// element without text or children), straight into a string. The share file
// and the file list are written with it because a tag tree of the whole
// share would cost a heap object per item while the share's lock is held.
//
// The caller must know when an element starts whether it has children:
// open/close for one that has, leaf for one that has none.
class XMLTextWriter {
public:
    typedef std::pair<const char*, std::string_view> Attrib;

    explicit XMLTextWriter(std::string& aOut) : out(aOut) {}

    XMLTextWriter(const XMLTextWriter&) = delete;
    XMLTextWriter& operator=(const XMLTextWriter&) = delete;

    void open(const char* name, std::initializer_list<Attrib> attribs);
    void close(const char* name);
    void leaf(const char* name, std::initializer_list<Attrib> attribs, std::string_view data = {});

private:
    void startTag(const char* name, std::initializer_list<Attrib> attribs);
    void appendEscaped(std::string_view text, bool attrib);

    std::string& out;
    int depth = 0;
};
