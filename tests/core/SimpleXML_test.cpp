/*
 * Tests SimpleXML as a builder and as a reader, and the SimpleXMLReader callback parser beneath
 * it. Writing tests build a tree with addTag, addAttrib, addChildAttrib, stepIn and stepOut, then
 * compare toXML with golden text. Reading tests parse with fromXML and walk the result with a
 * cursor moved by nextChild, findChild, stepIn, stepOut and resetCurrentChild. Escaping, exact
 * error texts and the nesting limit are checked as case tables, with parseError turning each
 * outcome into a comparable string.
 */
#include "SimpleXML.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SimpleXMLException.h"
#include "SimpleXMLReader.h"
#include "StringOutputStream.h"

namespace {

// Binary mode keeps the CR LF pairs of the golden files byte for byte. A missing file is reported
// by EXPECT_TRUE but still yields an empty string, so the caller's comparison fails as well.
std::string readDataFile(const std::string& aName) {
    std::ifstream in(std::string(VELMO_TEST_DATA_DIR) + "/core/" + aName, std::ios::binary);
    EXPECT_TRUE(in) << aName;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Success and every failure become one string, so a case table can hold both. Only
// SimpleXMLException is caught; any other exception escapes and fails the test.
std::string parseError(const std::string& aXml) {
    SimpleXML xml;
    try {
        xml.fromXML(aXml);
    } catch (const SimpleXMLException& e) {
        return e.what();
    }
    return "(no error)";
}

// N elements "<e>" nested inside each other, the innermost one either with an
// end tag or self-closing.
std::string nested(int aLevels, bool aInnermostSimple) {
    // Example: nested(3, false) gives "<e><e><e></e></e></e>". The loops run aLevels - 1 times, so
    // nested(1, true) is just "<e/>".
    std::string xml;
    for (int i = 1; i < aLevels; ++i)
        xml += "<e>";
    xml += aInnermostSimple ? "<e/>" : "<e></e>";
    for (int i = 1; i < aLevels; ++i)
        xml += "</e>";
    return xml;
}

} // namespace

TEST(SimpleXMLWrite, MatchesGoldenTextForm) {
    SimpleXML xml;
    xml.addTag("Root");
    xml.stepIn();
    // After stepIn, addAttrib goes to Root, the element stepped into. addChildAttrib below goes to
    // the tag added last.
    xml.addAttrib("a", 1);
    xml.addTag("Empty");
    xml.addTag("Pair");
    xml.addChildAttrib("x", 1);
    xml.addChildAttrib("y", "two");
    xml.addTag("Text", "hello");
    xml.addTag("Esc", "a<b & 'c' \"d\" >");
    xml.addChildAttrib("v", "it's \"q\" <&>");
    xml.addTag("Parent", "ignored because it has children");
    xml.stepIn();
    xml.addTag("Child", "x");
    xml.addChildAttrib("n", int64_t(5));
    xml.stepOut();
    xml.addTag("Lines", "l1\nl2");
    xml.stepOut();

    EXPECT_EQ(xml.toXML(), readDataFile("simplexml_written.xml"));
}

// Written lines end in CR LF, and the fixed header ends the same way.
TEST(SimpleXMLWrite, EmptyDocumentWritesNothingAndHeaderIsFixed) {
    SimpleXML xml;
    EXPECT_EQ(xml.toXML(), "");
    EXPECT_EQ(SimpleXML::utf8Header,
              "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n");
}

TEST(SimpleXMLWrite, StreamAndStringFormsAgree) {
    SimpleXML xml;
    xml.addTag("R", "d");
    // The stream form appends to what the string already holds rather than replacing it, hence the
    // prefix.
    std::string viaStream = "prefix";
    StringOutputStream out(viaStream);
    xml.toXML(&out);
    EXPECT_EQ(viaStream, "prefix" + xml.toXML());
    EXPECT_EQ(xml.toXML(), "<R>d</R>\r\n");
}

// No root exists yet, so every builder call that needs a selected tag or a parent level fails.
TEST(SimpleXMLWrite, BuilderErrors) {
    SimpleXML xml;
    EXPECT_THROW(xml.addTag(""), SimpleXMLException);
    try {
        xml.addAttrib("a", "b");
        FAIL();
    } catch (const SimpleXMLException& e) {
        EXPECT_EQ(e.what(), "No tag is currently selected");
    }
    try {
        xml.stepOut();
        FAIL();
    } catch (const SimpleXMLException& e) {
        EXPECT_EQ(e.what(), "Already at lowest level");
    }
    xml.addTag("One");
    try {
        xml.addTag("Two");
        FAIL();
    } catch (const SimpleXMLException& e) {
        EXPECT_EQ(e.what(), "Only one root tag allowed");
    }
    // With a root already present, an empty name still reports its own text, not the one-root
    // error. The empty-name check therefore comes first.
    try {
        xml.addTag("");
        FAIL();
    } catch (const SimpleXMLException& e) {
        EXPECT_EQ(e.what(), "Empty tag names not allowed");
    }
}

TEST(SimpleXMLEscape, WritingAndReadingTable) {
    struct Case {
        std::string in;
        bool attrib;
        bool loading;
        std::string out;
    };
    // Worked cases: writing escapes every '&' again, so "&amp;" becomes "&amp;amp;". Reading
    // decodes in a single pass, so "&amp;lt;" ends as "&lt;", not "<". Unknown or unterminated
    // entities are kept as written. Whether bare LFs are converted is decided by the first LF
    // alone. One preceded by CR, or one at position 0, turns conversion off for the whole string.
    const std::vector<Case> cases = {
        // Writing: data keeps quotes, attributes escape them; entities are escaped again.
        {"a<b>&'\"", false, false, "a&lt;b&gt;&amp;'\""},
        {"a<b>&'\"", true, false, "a&lt;b&gt;&amp;&apos;&quot;"},
        {"&amp;", false, false, "&amp;amp;"},
        {"plain", true, false, "plain"},
        {"", true, false, ""},
        // Reading: quotes are decoded in attributes only; the scan does not decode twice.
        {"&lt;&gt;&amp;&apos;&quot;", true, true, "<>&'\""},
        {"&lt;&gt;&amp;&apos;&quot;", false, true, "<>&&apos;&quot;"},
        {"&amp;lt;", false, true, "&lt;"},
        {"a & b &unknown; &", false, true, "a & b &unknown; &"},
        {"&lt", false, true, "&lt"},
        // Reading: bare LF line ends become CR LF unless the first one already has its CR.
        {"a\nb\nc", false, true, "a\r\nb\r\nc"},
        {"a\nb\r\nc", false, true, "a\r\nb\r\nc"},
        {"a\r\nb\nc", false, true, "a\r\nb\nc"},
        {"\na\nb", false, true, "\na\nb"},
        {"x&amp;\n", true, true, "x&\r\n"},
        {"a\n\n", false, true, "a\r\n\r\n"},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        SimpleXML::escape(s, c.attrib, c.loading);
        EXPECT_EQ(s, c.out) << "in=\"" << c.in << "\" attrib=" << c.attrib
                            << " loading=" << c.loading;
    }
}

TEST(SimpleXMLEscape, NeedsEscapeTable) {
    struct Case {
        std::string in;
        bool attrib;
        bool loading;
        std::string encoding;
        bool expected;
    };
    // From the table: quotes count only for attributes. When loading, '<' does not count but '&'
    // does. A non-UTF-8 encoding makes even plain text need escaping.
    const std::vector<Case> cases = {
        {"plain", false, false, "UTF-8", false}, {"a'b\"", false, false, "UTF-8", false},
        {"a'b", true, false, "utf-8", true},     {"a\"b", true, false, "UTF-8", true},
        {"a>b", false, false, "UTF-8", true},    {"a<b", false, true, "UTF-8", false},
        {"a&b", false, true, "UTF-8", true},     {"plain", false, false, "ISO-8859-1", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SimpleXML::needsEscape(c.in, c.attrib, c.loading, c.encoding), c.expected)
            << c.in << " " << c.encoding;
}

// After fromXML the root is the current child at the top level. stepIn places the cursor before
// the first child, so nextChild or findChild must run before a child can be read.
TEST(SimpleXMLRead, HandWrittenFileIsWalkedWithTheCursor) {
    SimpleXML xml;
    xml.fromXML(readDataFile("simplexml_read.xml"));

    ASSERT_EQ(xml.getChildName(), "Share");
    EXPECT_EQ(xml.getChildAttrib("version"), "2");
    EXPECT_EQ(xml.getChildAttrib("name"), "a & b");
    EXPECT_EQ(xml.getChildAttrib("missing", "dflt"), "dflt");
    xml.stepIn();

    ASSERT_TRUE(xml.findChild("Directory"));
    EXPECT_EQ(xml.getChildAttrib("Name"), "Music");
    EXPECT_EQ(xml.getChildData(), "");
    xml.stepIn();
    ASSERT_TRUE(xml.nextChild());
    EXPECT_EQ(xml.getChildName(), "File");
    EXPECT_EQ(xml.getChildAttrib("Name"), "x's.mp3");
    EXPECT_EQ(xml.getChildAttrib("TTH"), "ABC");
    EXPECT_EQ(xml.getChildData(), "");
    ASSERT_TRUE(xml.nextChild());
    EXPECT_EQ(xml.getChildAttrib("Name"), "y.ogg");
    EXPECT_EQ(xml.getChildAttrib("Size"), "7");
    EXPECT_FALSE(xml.nextChild());
    xml.stepOut();

    // stepOut leaves the cursor on the element it left, so the walk goes on after it.
    ASSERT_TRUE(xml.nextChild());
    EXPECT_EQ(xml.getChildName(), "Note");
    // Element data keeps &quot; undecoded, as the escape table's loading rule for data does.
    EXPECT_EQ(xml.getChildData(), "text &quot;kept&quot; <here>");
    ASSERT_TRUE(xml.nextChild());
    EXPECT_EQ(xml.getChildName(), "Empty");
    EXPECT_EQ(xml.getChildData(), "");
    EXPECT_FALSE(xml.nextChild());
}

// The data read back has CR LF where LF was written. Of the two "v" attributes, the value seen is
// the first, not "second".
TEST(SimpleXMLRead, WrittenDocumentReadsBack) {
    SimpleXML out;
    out.addTag("R");
    out.stepIn();
    out.addTag("D", "l1\nl2 <&> 'q' \"d\"");
    out.addChildAttrib("v", "'\"<&>");
    out.addChildAttrib("v", "second");
    out.stepOut();

    SimpleXML in;
    in.fromXML(SimpleXML::utf8Header + out.toXML());
    in.stepIn();
    ASSERT_TRUE(in.findChild("D"));
    EXPECT_EQ(in.getChildData(), "l1\r\nl2 <&> 'q' \"d\"");
    EXPECT_EQ(in.getChildAttrib("v"), "'\"<&>");
}

// The earlier tree is dropped completely. An element with neither data nor children is written
// self-closing.
TEST(SimpleXMLRead, FromXMLReplacesTheDocument) {
    SimpleXML xml;
    xml.fromXML("<A><x/></A>");
    xml.fromXML("<B/>");
    EXPECT_EQ(xml.getChildName(), "B");
    EXPECT_EQ(xml.toXML(), "<B/>\r\n");
}

// findChild searches forward from the cursor. After "b" it finds the second "a", holding "2", not
// the first. A failed search leaves the cursor past the end: later searches and nextChild fail and
// getChildName throws until resetCurrentChild puts the cursor back at the start.
TEST(SimpleXMLRead, FindChildPastTheEndNeedsReset) {
    SimpleXML xml;
    xml.fromXML("<R><a/><b>1</b><a>2</a></R>");
    xml.stepIn();
    ASSERT_TRUE(xml.findChild("b"));
    ASSERT_TRUE(xml.findChild("a"));
    EXPECT_EQ(xml.getChildData(), "2");
    EXPECT_FALSE(xml.findChild("missing"));
    EXPECT_FALSE(xml.findChild("a"));
    EXPECT_FALSE(xml.nextChild());
    EXPECT_THROW(xml.getChildName(), SimpleXMLException);
    xml.resetCurrentChild();
    ASSERT_TRUE(xml.findChild("a"));
    EXPECT_EQ(xml.getChildData(), "");
    xml.resetCurrentChild();
    ASSERT_TRUE(xml.nextChild());
    EXPECT_EQ(xml.getChildName(), "a");
}

TEST(SimpleXMLRead, ErrorTexts) {
    struct Case {
        std::string xml;
        std::string error;
    };
    // The name after "in" is the element being parsed, empty at the top level. A blank before '='
    // counts as a missing '='.
    const std::vector<Case> cases = {
        {"", "Invalid XML file, missing or multiple root tags"},
        {"just text", "Invalid XML file, missing or multiple root tags"},
        {"<a/><b/>", "Invalid XML file, missing or multiple root tags"},
        {"<a>text", "Missing end tag in a"},
        {"<a><b></a>", "Missing end tag in b"},
        {"<a></ab>", "Missing end tag in a"},
        {"<a/><", "Missing end tag in "},
        {"<a><b/><cd", "Missing '>' in a"},
        {"<a><b/><c", "Missing end tag in a"},
        {"<a   ", "Missing '>' in a"},
        {"<?xml version=\"1.0\"", "Missing '?>' in "},
        {"<a><!-- open </a>", "Missing '-->' in a"},
        {"<a b></a>", "Missing '=' in a"},
        {"<a b =\"1\"/>", "Missing '=' in a"},
        {"<a b=1/>", "Invalid character after '=' in a"},
        {"<a b=", "Invalid character after '=' in a"},
        {"<a b=\"1/>", "Missing '\"' in a"},
        {"<a b='1\"/>", "Missing ''' in a"},
        {"<a b=\"1\"", "Missing '>' in a"},
        {"<a b=\"1\"\tc/>", "Missing '=' in a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseError(c.xml), c.error) << c.xml;
}

// 200 levels with end tags pass and 201 fail. 201 with a self-closing innermost element pass, so a
// self-closing element does not count toward the depth.
TEST(SimpleXMLRead, NestingLimit) {
    EXPECT_EQ(parseError(nested(200, false)), "(no error)");
    EXPECT_EQ(parseError(nested(201, true)), "(no error)");
    EXPECT_EQ(parseError(nested(201, false)), "Too many nested tags (depth >200)");
    EXPECT_EQ(parseError(nested(5000, false)), "Too many nested tags (depth >200)");
}

// A tab is not a separator, so it becomes part of the next attribute's name.
TEST(SimpleXMLRead, OnlyTheBlankSeparatesAttributes) {
    SimpleXML xml;
    xml.fromXML("<a b=\"1\"\tc=\"2\"/>");
    EXPECT_EQ(xml.getChildAttrib("b"), "1");
    EXPECT_EQ(xml.getChildAttrib("\tc"), "2");
}

// Text and comments outside the root are skipped. Text inside an element that has child elements
// is dropped, so R's data is empty despite " tail ".
TEST(SimpleXMLRead, CommentsAndTextOutsideElementsAreSkipped) {
    SimpleXML xml;
    xml.fromXML("junk <!-- <x/> --> <R a='1'>  <!-- c --> <c/> tail </R> trailing");
    EXPECT_EQ(xml.getChildAttrib("a"), "1");
    EXPECT_EQ(xml.getChildData(), "");
    xml.stepIn();
    ASSERT_TRUE(xml.nextChild());
    EXPECT_EQ(xml.getChildName(), "c");
    EXPECT_FALSE(xml.nextChild());
}

namespace {
// Each callback is flattened to one string, keeping the attributes in the order passed, so a whole
// run compares with one EXPECT_EQ.
struct RecordingCallBack : SimpleXMLReader::CallBack {
    void startTag(const std::string& aName, SimpleXMLReader::StringPairList& aAttribs,
                  bool aSimple) override {
        std::string line = "start " + aName + (aSimple ? " simple" : "");
        for (const auto& a : aAttribs)
            line += " " + a.first + "=" + a.second;
        events.push_back(line);
    }
    void endTag(const std::string& aName, const std::string& aData) override {
        events.push_back("end " + aName + " [" + aData + "]");
    }
    std::vector<std::string> events;
};
} // namespace

// The encoding defaults to UTF-8 and is taken from the declaration. fromXML returns the characters
// consumed, here the whole text. Attributes arrive already decoded ("&amp;" as "&"). A
// self-closing tag gets no endTag. a's data is empty despite "t" because a has child elements.
TEST(SimpleXMLReader, ReportsTagsInDocumentOrderAndTakesTheEncoding) {
    RecordingCallBack cb;
    SimpleXMLReader reader(&cb);
    EXPECT_EQ(reader.getEncoding(), "UTF-8");
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a x='1' y=\"&amp;\"><b/>t<c>d</c></a>";
    EXPECT_EQ(reader.fromXML(text), text.size());
    EXPECT_EQ(reader.getEncoding(), "ISO-8859-1");
    const std::vector<std::string> expected = {
        "start a x=1 y=&", "start b simple", "start c", "end c [d]", "end a []",
    };
    EXPECT_EQ(cb.events, expected);
}
