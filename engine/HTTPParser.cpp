#include "HTTPParser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "netcore/str.h"

namespace {

const char* const RECORD_NAME = "http";
const char* const RANGE_HEADER = "Range";
const char* const RANGE_UNIT = "bytes=";
const char* const CONNECTION_HEADER = "connection";
const char* const CONTENT_LENGTH_HEADER = "content-length";
const char* const TRANSFER_ENCODING_HEADER = "transfer-encoding";
const char* const CLOSING_VERSION = "HTTP/1.0";

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// A byte position of the Range header: decimal digits only. A number too
// large for 64 bits lies beyond every file, so it is read as INT64_MAX
// rather than refused: as a last byte it is then cut to the file's end.
bool rangeNumber(const std::string& text, int64_t& value) {
    if (text.empty())
        return false;
    int64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const int digit = c - '0';
        number = number > (INT64_MAX - digit) / 10 ? INT64_MAX : number * 10 + digit;
    }
    value = number;
    return true;
}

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

struct HTTPParser::Framing {
    bool http10 = false;
    bool closeAsked = false;
    bool keepAliveAsked = false;
    bool lengthSeen = false;
    bool lengthInvalid = false;
    bool transferEncoding = false;
    uint64_t contentLength = 0;
};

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
    // A whole header block in the known part: its body is what is missing.
    if (headerBlockEnd(data, knownIncomplete) != 0)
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

    Framing framing;
    size_t lineStart = 0;
    for (int lineNumber = 0; lineStart < consumed; ++lineNumber) {
        auto* lineFeed =
            static_cast<const char*>(std::memchr(data + lineStart, '\n', consumed - lineStart));
        size_t lineEnd = static_cast<size_t>(lineFeed - data);
        size_t textLength = lineEnd - lineStart;
        if (textLength > 0 && data[lineEnd - 1] == '\r')
            --textLength;
        if (lineNumber == 0)
            parseRequestLine(data + lineStart, textLength, command.get(), framing);
        else if (textLength > 0)
            parseHeaderLine(data + lineStart, textLength, command.get(), framing);
        lineStart = lineEnd + 1;
    }
    applyFraming(framing, command.get());
    if (!command->unframed) {
        // The body is skipped whole, so the record waits until it is all here.
        if (length - consumed < command->bodyLength)
            throw IParser::Exception(NOT_WHOLE_COMMAND);
        command->length = consumed + command->bodyLength;
    }
    if (!command->malformed) {
        parsePathParts(command.get());
        parseGetVars(command.get());
    }
    return command.release();
}

void HTTPParser::parseRequestLine(const char* line, size_t length, HTTPCommand* command,
                                  Framing& framing) {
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
    // Of the version only HTTP/1.0 matters: it closes unless asked not to.
    framing.http10 = text.compare(secondBlank + 1, std::string::npos, CLOSING_VERSION) == 0;
    command->malformed = command->method.empty() || command->url.empty();
}

void HTTPParser::parseHeaderLine(const char* line, size_t length, HTTPCommand* command,
                                 Framing& framing) {
    const std::string text(line, length);
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return;
    const std::string name = text.substr(0, colon);
    const std::string value = trimmed(text.substr(colon + 1));
    if (name == RANGE_HEADER) {
        parseRange(value, command);
        return;
    }
    const std::string lowerName = str::str2lower(name);
    if (lowerName == CONNECTION_HEADER)
        parseConnection(value, framing);
    else if (lowerName == CONTENT_LENGTH_HEADER)
        parseContentLength(value, framing);
    else if (lowerName == TRANSFER_ENCODING_HEADER)
        framing.transferEncoding = true;
}

void HTTPParser::parseRange(const std::string& value, HTTPCommand* command) {
    const size_t unitLength = std::strlen(RANGE_UNIT);
    if (value.compare(0, unitLength, RANGE_UNIT) != 0)
        return;
    const size_t dash = value.find('-', unitLength);
    if (dash == std::string::npos)
        return;
    // A later Range line replaces an earlier one. Only one range is read: a
    // list of ranges is no pair of numbers and is refused as a whole.
    const std::string first = value.substr(unitLength, dash - unitLength);
    const std::string last = value.substr(dash + 1);
    command->rangeFirst = -1;
    command->rangeLast = -1;
    command->rangeMalformed = (first.empty() && last.empty()) ||
                              (!first.empty() && !rangeNumber(first, command->rangeFirst)) ||
                              (!last.empty() && !rangeNumber(last, command->rangeLast));
    if (command->rangeMalformed) {
        command->rangeFirst = -1;
        command->rangeLast = -1;
    }
}

void HTTPParser::parseConnection(const std::string& value, Framing& framing) {
    // A list of options, in any case.
    size_t start = 0;
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos)
            comma = value.size();
        const std::string option = str::str2lower(trimmed(value.substr(start, comma - start)));
        if (option == "close")
            framing.closeAsked = true;
        else if (option == "keep-alive")
            framing.keepAliveAsked = true;
        start = comma + 1;
    }
}

void HTTPParser::parseContentLength(const std::string& value, Framing& framing) {
    int64_t length = 0;
    if (!str::parseInt64(value, length) || length < 0 || value[0] == '-' ||
        (framing.lengthSeen && framing.contentLength != static_cast<uint64_t>(length))) {
        framing.lengthInvalid = true;
        return;
    }
    framing.lengthSeen = true;
    framing.contentLength = static_cast<uint64_t>(length);
}

void HTTPParser::applyFraming(const Framing& framing, HTTPCommand* command) {
    command->keepAlive = !framing.closeAsked && (!framing.http10 || framing.keepAliveAsked);
    command->unframed =
        framing.lengthInvalid || framing.transferEncoding || framing.contentLength > MAX_BODY;
    command->bodyLength = command->unframed ? 0 : framing.contentLength;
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
