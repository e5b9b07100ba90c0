#pragma once

#include <string>
#include <utility>
#include <vector>

// Recursive XML parser that reports each element to a CallBack. It reads the
// subset the engine writes (elements, attributes, text; declarations and
// comments are skipped) and scans the one text in place: positions move
// forward, and only attribute values and an element's own text are copied.
class SimpleXMLReader {
public:
    typedef std::pair<std::string, std::string> StringPair;
    typedef std::vector<StringPair> StringPairList;

    class CallBack {
    public:
        virtual ~CallBack() = default;
        // aSimple: the element closed itself ("<x/>"); no endTag follows.
        virtual void startTag(const std::string& aName, StringPairList& aAttribs, bool aSimple) = 0;
        virtual void endTag(const std::string& aName, const std::string& aData) = 0;
    };

    // Deeper nesting is refused so that hostile input cannot exhaust the stack.
    static constexpr int MAX_DEPTH = 200;

    explicit SimpleXMLReader(CallBack* aCallback);
    virtual ~SimpleXMLReader() = default;

    // Parses aXml from aStart as the content of the element aName at nesting
    // depth aDepth and returns the position after that element's end tag (or
    // the text's length at depth 0). Top level: fromXML(text).
    std::string::size_type fromXML(const std::string& aXml,
                                   const std::string& aName = std::string(),
                                   std::string::size_type aStart = 0, int aDepth = 0);

    const std::string& getEncoding() const { return encoding; }

private:
    std::string::size_type readDeclaration(const std::string& aXml, std::string::size_type aPos,
                                           const std::string& aName);
    std::string::size_type skipComment(const std::string& aXml, std::string::size_type aPos,
                                       const std::string& aName) const;
    std::string::size_type readAttributes(const std::string& aXml, std::string::size_type aPos,
                                          const std::string& aTagName);

    StringPairList attribs;
    std::string data;
    CallBack* cb;
    std::string encoding;
};
