#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "SimpleXMLException.h"
#include "SimpleXMLReader.h"

class OutputStream;
class TTHValue;

// In-memory element tree, built and walked with a cursor, written as the
// engine's XML text form and read back with SimpleXMLReader. Every XML file
// and API answer of the engine goes through it, so the text form written here
// (TAB indentation, CR LF line ends, "/>" for empty elements) is what is on
// disk. One document belongs to one thread at a time.
class SimpleXML {
public:
    typedef SimpleXMLReader::StringPair StringPair;
    typedef SimpleXMLReader::StringPairList StringPairList;

    // Written first by every writer of an XML file or answer; not part of toXML().
    static const std::string utf8Header;

    class Tag {
    public:
        typedef std::vector<std::unique_ptr<Tag>> List;

        Tag(const std::string& aName, const std::string& aData, Tag* aParent)
            : name(aName), data(aData), parent(aParent) {}
        Tag(const std::string& aName, StringPairList&& aAttribs, Tag* aParent)
            : attribs(std::move(aAttribs)), name(aName), parent(aParent) {}

        Tag(const Tag&) = delete;
        Tag& operator=(const Tag&) = delete;

        // First attribute of that name, or aDefault.
        const std::string& getAttrib(const std::string& aName, const std::string& aDefault) const;
        void toXML(int aIndent, OutputStream* aStream) const;

        List children;
        StringPairList attribs;
        std::string name;
        std::string data;
        Tag* parent;

    private:
        std::string startLine(int aIndent) const;
    };

    // Builds the tree while SimpleXMLReader parses.
    class TagReader : public SimpleXMLReader::CallBack {
    public:
        explicit TagReader(Tag* aRoot) : cur(aRoot) {}
        virtual bool getData(const std::string&, const StringPairList&, std::string&) {
            return false;
        }
        void startTag(const std::string& aName, StringPairList& aAttribs, bool aSimple) override;
        void endTag(const std::string& aName, const std::string& aData) override;

    private:
        Tag* cur;
    };

    SimpleXML();
    ~SimpleXML() = default;

    SimpleXML(const SimpleXML&) = delete;
    SimpleXML& operator=(const SimpleXML&) = delete;

    // Building. addTag appends to the current tag and selects the new child.
    void addTag(const std::string& aName, const std::string& aData = std::string());
    void addTag(const std::string& aName, const char* aData) { addTag(aName, std::string(aData)); }
    void addTag(const std::string& aName, const TTHValue& aData);
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    void addTag(const std::string& aName, T aData) {
        addTag(aName, std::to_string(aData));
    }

    // Attribute of the current tag (the one stepIn entered).
    void addAttrib(const std::string& aName, const std::string& aValue);
    void addAttrib(const std::string& aName, const char* aValue) {
        addAttrib(aName, std::string(aValue));
    }
    void addAttrib(const std::string& aName, const TTHValue& aValue);
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    void addAttrib(const std::string& aName, T aValue) {
        addAttrib(aName, std::to_string(aValue));
    }

    // Attribute of the selected child.
    void addChildAttrib(const std::string& aName, const std::string& aValue);
    void addChildAttrib(const std::string& aName, const char* aValue) {
        addChildAttrib(aName, std::string(aValue));
    }
    void addChildAttrib(const std::string& aName, const TTHValue& aValue);
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    void addChildAttrib(const std::string& aName, T aValue) {
        addChildAttrib(aName, std::to_string(aValue));
    }

    void stepIn();
    void stepOut();

    // Reading.
    void resetCurrentChild();
    bool nextChild();
    bool findChild(const std::string& aName);
    const std::string& getChildName() const { return selectedChild().name; }
    const std::string& getChildData() const { return selectedChild().data; }
    std::string getChildAttrib(const std::string& aName,
                               const std::string& aDefault = std::string()) const {
        return selectedChild().getAttrib(aName, aDefault);
    }

    // Replaces the document; afterwards the cursor is on the document element.
    void fromXML(const std::string& aXml);
    void toXML(OutputStream* aStream) const;
    std::string toXML() const;

    // aLoading false: escapes for writing; true: decodes entities and makes
    // line ends CR LF. Attribute mode also handles both quote characters.
    static void escape(std::string& aString, bool aAttrib, bool aLoading = false,
                       const std::string& aEncoding = std::string("UTF-8"));
    static bool needsEscape(const std::string& aString, bool aAttrib, bool aLoading = false,
                            const std::string& aEncoding = std::string("UTF-8"));
    // The entity that replaces a character when written, or null; quotes
    // are escaped only inside attribute values.
    static const char* entityFor(char aChar, bool aAttrib);

private:
    Tag& selectedChild() const;
    bool atEnd() const { return cursor >= current->children.size(); }

    Tag root;
    Tag* current;
    size_t cursor = 0;
    bool visited = false;
    // The cursor of each level that stepIn left, so that stepOut restores it
    // without searching the parent's children.
    std::vector<size_t> outerCursors;
};
