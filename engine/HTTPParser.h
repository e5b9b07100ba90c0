#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "IParser.h"

// The parser every local API connection runs over its buffered input: it
// turns the header block of one request (request line, header lines, the
// empty line) into one HTTPParser::HTTPCommand. A body announced by
// Content-Length is taken into the same record and not looked at, so it is
// never read as the next request.
//
// Lines end at a line feed; a carriage return just before it is dropped, so
// both CR LF and bare LF line ends are read. Of the header lines only
// "Range" (exact name) and the framing headers "Connection",
// "Content-Length" and "Transfer-Encoding" (any case) are read.
//
// The parser keeps nothing between calls and runs on its connection's loop
// thread.
class HTTPParser : public IParser {
public:
    // Longest header block, request line and empty line included, that is
    // read. A longer one gives a record marked `oversized`.
    static constexpr size_t MAX_HEADER_BLOCK = 16 * 1024;
    // Longest request body that is skipped. API requests carry none; a
    // longer one gives a record marked `unframed`. Header block and body
    // together stay below the connection's input cap.
    static constexpr size_t MAX_BODY = 16 * 1024;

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
        // The Range header's first and last byte; -1 when absent. A number
        // too large for 64 bits reads as INT64_MAX (beyond any file).
        int64_t rangeFirst = -1;
        int64_t rangeLast = -1;
        // The Range header names no byte range that could be read: a side
        // that is not decimal digits, or neither side given.
        bool rangeMalformed = false;
        // The request line lacks a method or a target.
        bool malformed = false;
        // The client lets the connection stay open after the answer: not
        // after "Connection: close", and with HTTP/1.0 only when it asks
        // for "keep-alive".
        bool keepAlive = true;
        // Where the request ends cannot be told (a Content-Length that is no
        // number, differs between lines or exceeds MAX_BODY, or a
        // Transfer-Encoding): the record consumes the header block only, and
        // nothing after it may be read as a request.
        bool unframed = false;
        // Content-Length, 0 without one.
        uint64_t bodyLength = 0;
        // The header block is longer than MAX_HEADER_BLOCK. Only this flag
        // is set, and the record consumes all the input it was given: the
        // stream can no longer be framed.
        bool oversized = false;
    };

    HTTPParser();
    ~HTTPParser() override;

    // Throws IParser::Exception ("Not whole command") while the input holds
    // no whole header block and is no longer than MAX_HEADER_BLOCK, or the
    // body announced has not fully arrived.
    ParsedCommandBase* ParseNext(const char* data, size_t length) override;
    // A header block can end only with a new line feed, and the cap can only
    // be passed by more input; once the header block is whole, any new byte
    // may complete the body.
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
    // What the header lines said about the connection, gathered while they
    // are read.
    struct Framing;

    static void parseRequestLine(const char* line, size_t length, HTTPCommand* command,
                                 Framing& framing);
    static void parseHeaderLine(const char* line, size_t length, HTTPCommand* command,
                                Framing& framing);
    static void parseRange(const std::string& value, HTTPCommand* command);
    static void parseConnection(const std::string& value, Framing& framing);
    static void parseContentLength(const std::string& value, Framing& framing);
    static void applyFraming(const Framing& framing, HTTPCommand* command);
    static void parsePathParts(HTTPCommand* command);
};
