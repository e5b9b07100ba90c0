/*
 * Sets an answer's body together with its length, and counts an answer complete once the bytes
 * sent equal header plus content length.
 */
#include "HTTPRequest.h"

HTTPRequest::HTTPRequest() : contentType("application/xml") {}

HTTPRequest::~HTTPRequest() = default;

void HTTPRequest::setBody(const std::string& aBody) {
    body = aBody;
    contentLenght = body.size();
}

bool HTTPRequest::isComplete() const {
    if (bytesSent == 0)
        return false;
    const uint64_t content = isHead ? 0 : contentLenght;
    return bytesSent == headerLength + content;
}
