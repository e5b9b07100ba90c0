#include "HTTPParser.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "netcore/str.h"

namespace {

const char* const RECORD_NAME = "http";
const char* const RANGE_HEADER = "Range";
const char* const RANGE_UNIT = "bytes=";

// Offset just past the line feed of the header block's empty line, or 0
// when data[0, length) holds no empty line.
size_t headerBlockEnd(const char* data, size_t length) {
    size_t lineStart = 0;
    while (lineStart < length) {
        const void* found = std::memchr(data + lineStart, '\n', length - lineStart);
        if (!found)
            return 0;
        size_t lineFeed = static_cast<size_t>(static_cast<const char*>(found) - data);
        size_t textLength = lineFeed - lineStart;
        if (textLength == 0 || (textLength == 1 && data[lineStart] == '\r'))
            return lineFeed + 1;
        lineStart = lineFeed + 1;
    }
    return 0;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

HTTPParser::HTTPCommand::HTTPCommand() : ParsedCommandBase(RECORD_NAME) {}

HTTPParser::HTTPCommand::~HTTPCommand() = default;

HTTPParser::HTTPParser() : IParser("CHTTPParser") {}

HTTPParser::~HTTPParser() = default;

IParser::ParsedCommandBase* HTTPParser::ParseNext(const char* data, size_t length) {
    return http(data, length);
}

bool HTTPParser::MayHoldWholeCommand(const char* data, size_t length,
                                     size_t knownIncomplete) const {
    if (length > MAX_HEADER_BLOCK || knownIncomplete >= length)
        return true;
    return std::memchr(data + knownIncomplete, '\n', length - knownIncomplete) != nullptr;
}

HTTPParser::HTTPCommand* HTTPParser::http(const char* data, size_t length) {
    // Only the first MAX_HEADER_BLOCK bytes are searched, so a peer that
    // never sends the empty line costs a bounded scan per read.
    const size_t window = length < MAX_HEADER_BLOCK ? length : MAX_HEADER_BLOCK;
    const size_t consumed = headerBlockEnd(data, window);
    if (consumed == 0 && length <= MAX_HEADER_BLOCK)
        throw IParser::Exception(NOT_WHOLE_COMMAND);

    auto command = std::make_unique<HTTPCommand>();
    command->data = data;
    if (consumed == 0) {
        command->oversized = true;
        command->length = length;
        return command.release();
    }
    command->length = consumed;

    size_t lineStart = 0;
    for (int lineNumber = 0; lineStart < consumed; ++lineNumber) {
        auto* lineFeed =
            static_cast<const char*>(std::memchr(data + lineStart, '\n', consumed - lineStart));
        size_t lineEnd = static_cast<size_t>(lineFeed - data);
        size_t textLength = lineEnd - lineStart;
        if (textLength > 0 && data[lineEnd - 1] == '\r')
            --textLength;
        if (lineNumber == 0)
            parseRequestLine(data + lineStart, textLength, command.get());
        else if (textLength > 0)
            parseHeaderLine(data + lineStart, textLength, command.get());
        lineStart = lineEnd + 1;
    }
    if (!command->malformed) {
        parsePathParts(command.get());
        parseGetVars(command.get());
    }
    return command.release();
}

void HTTPParser::parseRequestLine(const char* line, size_t length, HTTPCommand* command) {
    const std::string text(line, length);
    const size_t firstBlank = text.find(' ');
    const size_t secondBlank =
        firstBlank == std::string::npos ? std::string::npos : text.find(' ', firstBlank + 1);
    command->method = text.substr(0, firstBlank);
    if (secondBlank == std::string::npos) {
        command->malformed = true;
        return;
    }
    command->url = text.substr(firstBlank + 1, secondBlank - firstBlank - 1);
    // The version after the second blank is not looked at.
    command->malformed = command->method.empty() || command->url.empty();
}

void HTTPParser::parseHeaderLine(const char* line, size_t length, HTTPCommand* command) {
    const std::string text(line, length);
    const size_t separator = text.find(": ");
    if (separator == std::string::npos || text.compare(0, separator, RANGE_HEADER) != 0)
        return;
    const size_t unitLength = std::strlen(RANGE_UNIT);
    const size_t valueStart = separator + 2;
    if (text.compare(valueStart, unitLength, RANGE_UNIT) != 0)
        return;
    const size_t rangeStart = valueStart + unitLength;
    const size_t dash = text.find('-', rangeStart);
    if (dash == std::string::npos)
        return;
    // A list of ranges is not split: everything after the first "-" is read
    // as the last byte, and the number reader stops at the first non-digit.
    const std::string first = text.substr(rangeStart, dash - rangeStart);
    const std::string last = text.substr(dash + 1);
    command->rangeFirst = first.empty() ? -1 : str::toInt64(first);
    command->rangeLast = last.empty() ? -1 : str::toInt64(last);
}

void HTTPParser::parsePathParts(HTTPCommand* command) {
    const std::string& url = command->url;
    const size_t pathEnd = std::min(url.find('?'), url.size());
    int number = 0;
    size_t pieceStart = 0;
    for (size_t i = 0; i <= pathEnd; ++i) {
        if (i < pathEnd && url[i] != '/')
            continue;
        // Cut before decoding, so an encoded "/" stays inside its part.
        if (i > pieceStart)
            command->pathParts[number++] = urlDecode(url.substr(pieceStart, i - pieceStart));
        pieceStart = i + 1;
    }
}

void HTTPParser::parseGetVars(HTTPCommand* command) {
    const std::string& url = command->url;
    const size_t query = url.find('?');
    if (query == std::string::npos)
        return;
    bool readingKey = true;
    size_t tokenStart = query + 1;
    std::string key;
    for (size_t i = query + 1; i < url.size(); ++i) {
        const char c = url[i];
        if (readingKey) {
            // "&" belongs to a key that has no "=" yet.
            if (c != '=')
                continue;
            if (i == tokenStart)
                return; // an empty key ends the query
            key = urlDecode(url.substr(tokenStart, i - tokenStart));
            readingKey = false;
        } else {
            if (c != '&')
                continue;
            if (i > tokenStart)
                command->getVars[key] = urlDecode(url.substr(tokenStart, i - tokenStart));
            readingKey = true;
        }
        tokenStart = i + 1;
    }
    // A value at the very end is kept even when empty; a key without "=" is not.
    if (!readingKey)
        command->getVars[key] = urlDecode(url.substr(tokenStart));
}

std::string HTTPParser::urlDecode(const std::string& text) {
    return urlDecode(text.c_str());
}

std::string HTTPParser::urlDecode(const char* text) {
    std::string decoded;
    for (const char* p = text; *p; ++p) {
        if (*p != '%') {
            decoded += *p;
            continue;
        }
        if (p[1] == '\0')
            break;
        const int high = hexValue(p[1]);
        const int low = high < 0 ? -1 : hexValue(p[2]);
        if (low >= 0)
            decoded += static_cast<char>(high * 16 + low);
        // A bad escape loses the "%" and the byte after it.
        p += low >= 0 ? 2 : 1;
    }
    return decoded;
}
