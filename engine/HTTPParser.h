#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "IParser.h"

// The parser every local API connection runs over its buffered input: it
// turns the header block of one request (request line, header lines, the
// empty line) into one HTTPParser::HTTPCommand. Requests carry no body.
//
// Lines end at a line feed; a carriage return just before it is dropped, so
// both CR LF and bare LF line ends are read. Of the header lines only
// "Range" is read.
//
// The parser keeps nothing between calls and runs on its connection's loop
// thread.
class HTTPParser : public IParser {
public:
    // Longest header block, request line and empty line included, that is
    // read. A longer one gives a record marked `oversized`.
    static constexpr size_t MAX_HEADER_BLOCK = 16 * 1024;

    class HTTPCommand : public IParser::ParsedCommandBase {
    public:
        HTTPCommand();
        ~HTTPCommand() override;

        // As sent; not compared with a list of methods.
        std::string method;
        // The request target as sent, query included.
        std::string url;
        // The non-empty, percent-decoded path segments, numbered from 0.
        std::map<int, std::string> pathParts;
        // Percent-decoded query variables; a later key replaces an earlier.
        std::map<std::string, std::string> getVars;
        // The Range header's first and last byte; -1 when absent.
        int64_t rangeFirst = -1;
        int64_t rangeLast = -1;
        // The request line lacks a method or a target.
        bool malformed = false;
        // The header block is longer than MAX_HEADER_BLOCK. Only this flag
        // is set, and the record consumes all the input it was given: the
        // stream can no longer be framed.
        bool oversized = false;
    };

    HTTPParser();
    ~HTTPParser() override;

    // Throws IParser::Exception ("Not whole command") while the input holds
    // no whole header block and is no longer than MAX_HEADER_BLOCK.
    ParsedCommandBase* ParseNext(const char* data, size_t length) override;
    // A header block can end only with a new line feed, and the cap can only
    // be passed by more input.
    bool MayHoldWholeCommand(const char* data, size_t length,
                             size_t knownIncomplete) const override;

    HTTPCommand* http(const char* data, size_t length);
    void parseGetVars(HTTPCommand* command);

    // "%" and two hexadecimal digits become that byte; a "%" followed by
    // anything else is dropped with the byte after it; "+" stays "+".
    // Decoding stops at a zero byte of the input.
    static std::string urlDecode(const std::string& text);
    static std::string urlDecode(const char* text);

private:
    static void parseRequestLine(const char* line, size_t length, HTTPCommand* command);
    static void parseHeaderLine(const char* line, size_t length, HTTPCommand* command);
    static void parsePathParts(HTTPCommand* command);
};
