#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "clients/http/StatusCode.h"

// One answer under construction, made by the dispatcher for each parsed
// request and owned by its HTTPConnection until the answer is complete.
// Loop thread only.
//
// Invariant: when `body` is not empty, `contentLenght` equals its length.
class HTTPRequest {
public:
    HTTPRequest();
    virtual ~HTTPRequest();

    HTTPRequest(const HTTPRequest&) = delete;
    HTTPRequest& operator=(const HTTPRequest&) = delete;

    // Sets the body and keeps the length invariant.
    void setBody(const std::string& aBody);

    bool hasStatus() const { return statusCode != StatusCode::UNDEFINED; }
    // Header and content written out (a HEAD answer carries no content).
    bool isComplete() const;

    // Its place among the requests its connection read, from 1; a held
    // answer (HeldAnswer) finds it by this.
    uint64_t number = 0;
    std::string url;
    std::map<int, std::string> pathParts;
    StatusCode statusCode;
    uint32_t headerLength = 0;
    uint64_t contentLenght = 0;
    uint64_t totalSize = 0;
    uint64_t rangeFirst = 0;
    uint64_t rangeLast = 0;
    uint64_t bytesSent = 0;
    std::string body;
    std::string contentType;
    bool keepAlive = true;
    bool isHead = false;
};
