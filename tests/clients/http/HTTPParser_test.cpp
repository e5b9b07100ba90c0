/*
 * Checks HTTPParser by turning each parse into a plain Record that can be compared and printed,
 * then matching it against a table of inputs with their expected records. parseOnce parses one
 * whole input with a fresh parser. feedInChunks replays a stream the way a connection delivers it:
 * arbitrary read sizes, pipelined requests, and the MayHoldWholeCommand pre-check. The tests use
 * the same case table to check whole inputs, to check that every proper prefix is incomplete, and
 * to check that any split of one long stream gives the same records. Separate tests cover the
 * header-block cap and urlDecode.
 */
#include "HTTPParser.h"

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What a record says, comparable and printable.
struct Record {
    std::string method;
    std::string url;
    std::vector<std::string> pathParts;
    std::map<std::string, std::string> getVars;
    // A value of -1 marks an end the Range header left open: "bytes=100-" gives 100..-1 and
    // "bytes=-500" gives -1..500.
    int64_t rangeFirst = -1;
    int64_t rangeLast = -1;
    bool rangeMalformed = false;
    bool malformed = false;
    bool oversized = false;
    // Starts true; the expected records are set to false by closing() or for HTTP/1.0 requests
    // that do not send keep-alive.
    bool keepAlive = true;
    bool unframed = false;
    // The number of input bytes the request consumes, body included; the caller drains exactly
    // this many.
    uint64_t length = 0;

    // Compares every field, so any single difference fails EXPECT_EQ, and operator<< prints both
    // sides.
    bool operator==(const Record& o) const {
        return method == o.method && url == o.url && pathParts == o.pathParts &&
               getVars == o.getVars && rangeFirst == o.rangeFirst && rangeLast == o.rangeLast &&
               rangeMalformed == o.rangeMalformed && malformed == o.malformed &&
               oversized == o.oversized && keepAlive == o.keepAlive && unframed == o.unframed &&
               length == o.length;
    }
};

// Prints flags only when they differ from their defaults, which keeps failure messages short.
std::ostream& operator<<(std::ostream& out, const Record& r) {
    out << "{method '" << r.method << "' url '" << r.url << "' parts [";
    for (const std::string& p : r.pathParts)
        out << "'" << p << "' ";
    out << "] vars {";
    for (const auto& v : r.getVars)
        out << "'" << v.first << "'='" << v.second << "' ";
    out << "} range " << r.rangeFirst << ".." << r.rangeLast
        << (r.rangeMalformed ? " range-malformed" : "") << (r.malformed ? " malformed" : "")
        << (r.oversized ? " oversized" : "") << (r.keepAlive ? "" : " close")
        << (r.unframed ? " unframed" : "") << " length " << r.length << "}";
    return out;
}

// Copies the command's fields into a Record after checking that it is an HTTPCommand named "http";
// if the cast fails, it returns a default Record so the later comparison fails instead of reading
// through null.
Record toRecord(const IParser::ParsedCommandBase* parsed) {
    auto* command = dynamic_cast<const HTTPParser::HTTPCommand*>(parsed);
    EXPECT_NE(command, nullptr);
    EXPECT_EQ(parsed->Name(), "http");
    Record r;
    if (!command)
        return r;
    r.method = command->method;
    r.url = command->url;
    int expectedNumber = 0;
    // The pathParts keys must count up from 0 in iteration order; only their values go into the
    // Record.
    for (const auto& part : command->pathParts) {
        EXPECT_EQ(part.first, expectedNumber++);
        r.pathParts.push_back(part.second);
    }
    r.getVars = command->getVars;
    r.rangeFirst = command->rangeFirst;
    r.rangeLast = command->rangeLast;
    r.rangeMalformed = command->rangeMalformed;
    r.malformed = command->malformed;
    r.oversized = command->oversized;
    r.keepAlive = command->keepAlive;
    r.unframed = command->unframed;
    r.length = command->length;
    return r;
}

// One parse of the whole input; false when it is not a whole request.
bool parseOnce(const std::string& input, Record& record) {
    // A fresh parser for each call, so no state carries over from an earlier parse.
    HTTPParser parser;
    try {
        std::unique_ptr<IParser::ParsedCommandBase> parsed(
            parser.ParseNext(input.data(), input.size()));
        // The command must point at the caller's bytes, not at a copy of them.
        EXPECT_EQ(parsed->data, input.data());
        record = toRecord(parsed.get());
        return true;
    } catch (const IParser::Exception& e) {
        // An incomplete input shows up only as this exception message; any other message fails the
        // test.
        EXPECT_STREQ(e.what(), "Not whole command");
        return false;
    }
}

// Feeds the stream the way a connection does: bytes arrive in chunks of
// the given sizes (cycled); after each chunk the buffered input is parsed
// (skipped when MayHoldWholeCommand rules it out) until no whole request is
// left, and each record's bytes are drained.
std::vector<Record> feedInChunks(const std::string& stream, const std::vector<size_t>& chunks) {
    HTTPParser parser;
    std::vector<Record> records;
    std::string buffer;
    // The buffer size at the last failed parse; 0 means the next parse happens without the
    // pre-check.
    size_t knownIncomplete = 0;
    size_t offset = 0;
    for (size_t i = 0; offset < stream.size(); ++i) {
        // Chunk sizes cycle and the last one is clipped: a 10-byte stream with chunks {4} arrives
        // as 4, 4, 2.
        size_t chunk = std::min(chunks[i % chunks.size()], stream.size() - offset);
        buffer.append(stream, offset, chunk);
        offset += chunk;
        while (!buffer.empty()) {
            // The pre-check runs only after a failed parse. When it rules out a whole request, a
            // real parse confirms that, so a pre-check that wrongly skipped input fails the test.
            if (knownIncomplete > 0 &&
                !parser.MayHoldWholeCommand(buffer.data(), buffer.size(), knownIncomplete)) {
                // A skipped parse must really have been incomplete.
                Record ignored;
                EXPECT_FALSE(parseOnce(buffer, ignored)) << "pre-check skipped a whole request";
                // Later pre-checks measure new bytes against this size.
                knownIncomplete = buffer.size();
                break;
            }
            std::unique_ptr<IParser::ParsedCommandBase> parsed;
            try {
                parsed.reset(parser.ParseNext(buffer.data(), buffer.size()));
            } catch (const IParser::Exception&) {
                knownIncomplete = buffer.size();
                break;
            }
            records.push_back(toRecord(parsed.get()));
            // Removes only the consumed bytes; what remains may already start the next pipelined
            // request.
            buffer.erase(0, static_cast<size_t>(parsed->length));
            // After a success the next request is parsed directly, because the pre-check only
            // knows about the failed attempt.
            knownIncomplete = 0;
        }
    }
    // Every byte of the stream must have ended up in some record.
    EXPECT_EQ(buffer, "") << "bytes left unparsed";
    return records;
}

struct Case {
    std::string name;
    std::string input;
    Record expected;
};

// A GET record with no range and keep-alive on; the other builders below change one field at a
// time.
Record request(const std::string& url, std::vector<std::string> parts,
               std::map<std::string, std::string> vars, uint64_t length) {
    Record r;
    r.method = "GET";
    r.url = url;
    r.pathParts = std::move(parts);
    r.getVars = std::move(vars);
    r.length = length;
    return r;
}

Record withRange(Record r, int64_t first, int64_t last) {
    r.rangeFirst = first;
    r.rangeLast = last;
    return r;
}

Record badRange(Record r) {
    r.rangeMalformed = true;
    return r;
}

Record closing(Record r) {
    r.keepAlive = false;
    return r;
}

// Marks a request whose body length cannot be trusted; keepAlive is set to true so that only the
// unframed flag tells it apart.
Record unframed(Record r) {
    r.unframed = true;
    r.keepAlive = true;
    return r;
}

// A malformed request line is expected to give no path parts and no query variables.
Record malformed(const std::string& method, const std::string& url, uint64_t length) {
    Record r;
    r.method = method;
    r.url = url;
    r.malformed = true;
    r.length = length;
    return r;
}

// "GET <target> HTTP/1.1" CR LF, the extra lines, an empty line.
std::string requestText(const std::string& target, const std::string& extraLines = "") {
    // For example, requestText("/v") is "GET /v HTTP/1.1\r\n\r\n", which is 19 bytes.
    return "GET " + target + " HTTP/1.1\r\n" + extraLines + "\r\n";
}

Record plain(const std::string& target, std::vector<std::string> parts,
             std::map<std::string, std::string> vars = {}, const std::string& extraLines = "") {
    // The length covers the request line, the extra lines and the closing empty line; bodies
    // appended to an input are covered by the length reset at the end of cases().
    return request(target, std::move(parts), std::move(vars),
                   requestText(target, extraLines).size());
}

std::vector<Case> cases() {
    const std::string status = "/status?auth_token=4041997712";
    const std::string rangeRequest = "/play";
    // Every range case targets /play and uses its header lines as the case name.
    auto range = [&](const std::string& lines, int64_t first, int64_t last) {
        return Case{lines, requestText(rangeRequest, lines),
                    withRange(plain(rangeRequest, {"play"}, {}, lines), first, last)};
    };
    auto rangeRefused = [&](const std::string& lines) {
        return Case{lines, requestText(rangeRequest, lines),
                    badRange(plain(rangeRequest, {"play"}, {}, lines))};
    };
    // how is one of the record builders, such as closing, unframed or same, applied to the plain
    // expected record.
    auto headers = [&](const std::string& name, const std::string& lines, Record (*how)(Record)) {
        return Case{name, requestText("/v", lines), how(plain("/v", {"v"}, {}, lines))};
    };
    auto same = [](Record r) { return r; };
    // A body of exactly MAX_BODY bytes is still framed; the "length over the cap" case uses one
    // byte more and expects unframed.
    const std::string bigBody(HTTPParser::MAX_BODY, 'b');
    std::vector<Case> all = {
        {"status with token", requestText(status, "Host: 127.0.0.1\r\n"),
         plain(status, {"status"}, {{"auth_token", "4041997712"}}, "Host: 127.0.0.1\r\n")},
        {"root", requestText("/"), plain("/", {})},
        {"method is kept as sent", "HEAD /x HTTP/1.0\r\n\r\n",
         [] {
             // 20 is the full length of "HEAD /x HTTP/1.0\r\n\r\n".
             Record r = request("/x", {"x"}, {}, 20);
             r.method = "HEAD";
             r.keepAlive = false; // HTTP/1.0
             return r;
         }()},
        {"doubled and trailing slashes", requestText("//share/list/"),
         plain("//share/list/", {"share", "list"})},
        {"percent blank", requestText("/a%20b"), plain("/a%20b", {"a b"})},
        {"plus stays", requestText("/a+b"), plain("/a+b", {"a+b"})},
        {"bad escape loses percent and one byte", requestText("/x%zzy"), plain("/x%zzy", {"xzy"})},
        {"escape cut at segment end", requestText("/ab%4/c"), plain("/ab%4/c", {"ab", "c"})},
        {"escape at the very end", requestText("/ab%"), plain("/ab%", {"ab"})},
        {"encoded slash stays inside its part", requestText("/a%2Fb/c"),
         plain("/a%2Fb/c", {"a/b", "c"})},
        {"upper and lower hex", requestText("/%4a%4A"), plain("/%4a%4A", {"JJ"})},
        {"query does not make parts", requestText("/s?x=/a/b"),
         plain("/s?x=/a/b", {"s"}, {{"x", "/a/b"}})},
        {"double ampersand joins the next key", requestText("/q?x=1&&y=2"),
         plain("/q?x=1&&y=2", {"q"}, {{"x", "1"}, {"&y", "2"}})},
        {"empty value before ampersand stores nothing", requestText("/q?rt=&a=1"),
         plain("/q?rt=&a=1", {"q"}, {{"a", "1"}})},
        {"empty value at the end is stored", requestText("/q?a=1&rt="),
         plain("/q?a=1&rt=", {"q"}, {{"a", "1"}, {"rt", ""}})},
        {"empty key stops the query", requestText("/q?a=1&=2&b=3"),
         plain("/q?a=1&=2&b=3", {"q"}, {{"a", "1"}})},
        {"key without equals runs into the next", requestText("/q?flag&xt=1"),
         plain("/q?flag&xt=1", {"q"}, {{"flag&xt", "1"}})},
        {"key without equals at the end is dropped", requestText("/q?a=1&flag"),
         plain("/q?a=1&flag", {"q"}, {{"a", "1"}})},
        {"later duplicate wins", requestText("/q?a=1&a=2"),
         plain("/q?a=1&a=2", {"q"}, {{"a", "2"}})},
        {"equals inside a value", requestText("/q?a=1=2"),
         plain("/q?a=1=2", {"q"}, {{"a", "1=2"}})},
        {"decoded keys and values", requestText("/q?%61=%62+c"),
         plain("/q?%61=%62+c", {"q"}, {{"a", "b+c"}})},
        range("Range: bytes=100-\r\n", 100, -1),
        range("Range: bytes=-500\r\n", -1, 500),
        range("Range: bytes=100-199\r\n", 100, 199),
        range("range: bytes=100-199\r\n", -1, -1),
        range("Range: items=100-199\r\n", -1, -1),
        range("Range: bytes=100\r\n", -1, -1),
        range("Range: bytes=1-2\r\nRange: bytes=3-4\r\n", 3, 4),
        range("Range:bytes=1-2\r\n", 1, 2),
        range("Range: bytes=99999999999999999999-\r\n", INT64_MAX, -1),
        range("Range: bytes=0-99999999999999999999\r\n", 0, INT64_MAX),
        range("Range: bytes=-99999999999999999999\r\n", -1, INT64_MAX),
        range("Range: bytes=9223372036854775807-\r\n", INT64_MAX, -1),
        rangeRefused("Range: bytes=0-1,5-9\r\n"),
        rangeRefused("Range: bytes=-\r\n"),
        rangeRefused("Range: bytes=abc-\r\n"),
        rangeRefused("Range: bytes=1x-\r\n"),
        rangeRefused("Range: bytes=+5-\r\n"),
        rangeRefused("Range: bytes= 5-\r\n"),
        rangeRefused("Range: bytes=-5-\r\n"),
        rangeRefused("Range: bytes=1-0x10\r\n"),
        rangeRefused("Range: bytes=1-2\r\nRange: bytes=x-\r\n"),
        headers("connection close", "Connection: close\r\n", closing),
        headers("connection close in a list, any case", "connection: Keep-Alive, CLOSE\r\n",
                closing),
        headers("connection keep-alive", "Connection: keep-alive\r\n", same),
        headers("other connection options", "Connection: Upgrade\r\n", same),
        {"HTTP/1.0 closes", "GET /v HTTP/1.0\r\n\r\n", closing(request("/v", {"v"}, {}, 0))},
        {"HTTP/1.0 with keep-alive", "GET /v HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         request("/v", {"v"}, {}, 0)},
        {"body is skipped", requestText("/v", "Content-Length: 5\r\n") + "GET /",
         plain("/v", {"v"}, {}, "Content-Length: 5\r\n")},
        {"body of the largest size", requestText("/v", "content-length: " + std::to_string(bigBody.size()) + "\r\n") + bigBody,
         plain("/v", {"v"}, {}, "")},
        {"equal lengths twice", requestText("/v", "Content-Length: 2\r\nContent-Length: 2\r\n") + "ab",
         plain("/v", {"v"}, {}, "")},
        headers("zero length", "Content-Length: 0\r\n", same),
        headers("length over the cap", "Content-Length: " + std::to_string(bigBody.size() + 1) + "\r\n",
                unframed),
        headers("length not a number", "Content-Length: 5x\r\n", unframed),
        headers("negative length", "Content-Length: -1\r\n", unframed),
        headers("minus zero length", "Content-Length: -0\r\n", unframed),
        headers("length out of range", "Content-Length: 99999999999999999999\r\n", unframed),
        headers("different lengths", "Content-Length: 1\r\nContent-Length: 2\r\n", unframed),
        headers("transfer encoding", "Transfer-Encoding: chunked\r\n", unframed),
        range("X-Other: 1\r\nRange: bytes=7-8\r\nHost: h\r\n", 7, 8),
        {"no version", "GET /status\r\n\r\n", malformed("GET", "", 17)},
        {"method only", "GET\r\n\r\n", malformed("GET", "", 7)},
        {"empty request line", "\r\n", malformed("", "", 2)},
        {"empty method", " /x HTTP/1.1\r\n\r\n", malformed("", "/x", 16)},
        {"empty target", "GET  HTTP/1.1\r\n\r\n", malformed("GET", "", 17)},
        {"bare line feeds", "GET /status?a=1 HTTP/1.1\nHost: h\nRange: bytes=1-2\n\n",
         withRange(request("/status?a=1", {"status"}, {{"a", "1"}}, 50), 1, 2)},
        {"mixed line ends", "GET /v HTTP/1.1\r\nHost: h\n\r\n", request("/v", {"v"}, {}, 27)},
        {"lone line feed ends the block", "GET /v HTTP/1.1\r\n\n", request("/v", {"v"}, {}, 18)},
    };
    // Each input is one request: its record consumes all of it.
    for (Case& c : all)
        c.expected.length = c.input.size();
    return all;
}

// Each input must parse as a whole request and give exactly its expected record.
TEST(HTTPParserTest, CaseTable) {
    for (const Case& c : cases()) {
        Record parsed;
        ASSERT_TRUE(parseOnce(c.input, parsed)) << c.name;
        EXPECT_EQ(parsed, c.expected) << c.name;
    }
}

// No prefix, from empty up to one byte short, may count as a whole request, so a request is never
// accepted before its final byte arrives.
TEST(HTTPParserTest, EveryProperPrefixIsNotWhole) {
    for (const Case& c : cases()) {
        for (size_t length = 0; length < c.expected.length; ++length) {
            Record parsed;
            EXPECT_FALSE(parseOnce(c.input.substr(0, length), parsed))
                << c.name << " prefix " << length;
        }
    }
}

// A parse stops at the end of the first request; the second call starts at its offset and sees
// only its bytes.
TEST(HTTPParserTest, RequestsInOneInputAreParsedOneAtATime) {
    const std::string first = requestText("/version?auth_token=1");
    const std::string second = requestText("/status?auth_token=1", "Host: h\r\n");
    const std::string both = first + second;
    HTTPParser parser;
    std::unique_ptr<IParser::ParsedCommandBase> parsed(parser.ParseNext(both.data(), both.size()));
    EXPECT_EQ(parsed->length, first.size());
    EXPECT_EQ(toRecord(parsed.get()).url, "/version?auth_token=1");
    parsed.reset(parser.ParseNext(both.data() + first.size(), second.size()));
    EXPECT_EQ(parsed->length, second.size());
    EXPECT_EQ(toRecord(parsed.get()).url, "/status?auth_token=1");
}

// Every input, and all of them back to back as one pipelined stream, give
// the same records whatever the sizes of the reads they arrive in.
TEST(HTTPParserTest, AnySplitGivesTheSameRecords) {
    // All inputs joined back to back form one pipelined stream whose records must come out in
    // table order.
    std::string stream;
    std::vector<Record> expected;
    for (const Case& c : cases()) {
        stream += c.input;
        expected.push_back(c.expected);
        EXPECT_EQ(feedInChunks(c.input, {1}), std::vector<Record>{c.expected}) << c.name;
    }
    // A single byte at a time, and then the whole stream in one read: the two extremes.
    EXPECT_EQ(feedInChunks(stream, {1}), expected);
    EXPECT_EQ(feedInChunks(stream, {stream.size()}), expected);
    // A fixed seed makes the random splits the same on every run.
    std::mt19937 random(20240517);
    for (int round = 0; round < 50; ++round) {
        std::vector<size_t> chunks;
        for (int i = 0; i < 16; ++i)
            chunks.push_back(1 + random() % 97);
        EXPECT_EQ(feedInChunks(stream, chunks), expected) << "round " << round;
    }
}

TEST(HTTPParserTest, HeaderBlockIsCapped) {
    const size_t cap = HTTPParser::MAX_HEADER_BLOCK;
    const std::string line = "GET /v HTTP/1.1\r\n";
    // The padding is blockSize minus the request line (17), the closing CR LF (2) and the "X: "
    // plus CR LF of this line (5). For blockSize 100 that is 76 bytes of padding, giving 17 + 81 +
    // 2 = 100.
    auto filler = [&](size_t blockSize) {
        // "X: " + padding + CR LF, sized so the whole block is blockSize.
        return "X: " + std::string(blockSize - line.size() - 2 - 5, 'a') + "\r\n";
    };
    struct {
        const char* name;
        std::string input;
        bool whole;
        bool oversized;
    } const limits[] = {
        {"block of exactly the cap", line + filler(cap) + "\r\n", true, false},
        {"block one byte over the cap", line + filler(cap + 1) + "\r\n", true, true},
        {"cap bytes without an end", std::string(cap, 'a'), false, false},
        {"one byte over the cap without an end", std::string(cap + 1, 'a'), true, true},
        {"a request line past the cap", line + std::string(cap, 'a') + "\n", true, true},
    };
    // Exactly cap bytes is an ordinary request. One byte more, with or without an end, gives a
    // whole oversized record. cap bytes with no end is still incomplete.
    for (const auto& c : limits) {
        Record parsed;
        ASSERT_EQ(parseOnce(c.input, parsed), c.whole) << c.name;
        if (!c.whole)
            continue;
        EXPECT_EQ(parsed.oversized, c.oversized) << c.name;
        // An oversized record consumes everything it was given and keeps no url.
        if (c.oversized) {
            EXPECT_EQ(parsed.length, c.input.size()) << c.name;
            EXPECT_EQ(parsed.url, "") << c.name;
        } else {
            // A block of exactly the cap parses normally and consumes all of its cap bytes.
            EXPECT_EQ(parsed.length, cap) << c.name;
            EXPECT_EQ(parsed.pathParts, std::vector<std::string>{"v"}) << c.name;
        }
    }
    // Fed a byte at a time, the oversized block is refused once the cap is
    // passed, not when (or if) it ends.
    std::vector<Record> records = feedInChunks(std::string(cap + 1, 'a'), {1});
    // The oversized input comes out as one record consuming all cap+1 bytes; feedInChunks also
    // checks that nothing is left over.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].oversized);
}

// An invalid or cut-off escape loses the percent sign and at most one following byte ("%zz" gives
// "z", "x%4g" gives "xg"). A plus sign stays a plus, and decoding stops at a NUL byte ("a\0b"
// gives "a").
TEST(HTTPParserTest, UrlDecode) {
    struct {
        std::string in;
        std::string out;
    } const table[] = {
        {"a%20b", "a b"}, {"a+b", "a+b"},
        {"%zz", "z"},     {"%4", ""},
        {"%", ""},        {"x%4g", "xg"},
        {"%41%42", "AB"}, {"%e2%82%ac", "\xe2\x82\xac"},
        {"", ""},         {std::string("a\0b", 3), "a"},
    };
    for (const auto& c : table)
        EXPECT_EQ(HTTPParser::urlDecode(c.in), c.out) << c.in;
    // An encoded slash decodes to "/", which is why "/a%2Fb/c" keeps "a/b" as a single path part.
    EXPECT_EQ(HTTPParser::urlDecode("%2F"), "/");
}

} // namespace
