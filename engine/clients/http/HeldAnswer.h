#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

class HTTPConnection;
class HTTPRequest;

// The answer of a local API request that waits for work off the loop thread
// (a disk job): its handler leaves the request without a status, so the
// connection holds it back (and every answer behind it), and hands this to
// the job's done, which fills the answer in on the loop thread.
//
// It names the connection weakly and the request by its number on that
// connection, never by pointer: a done that arrives after the connection has
// gone (closed by its client, deleted at the engine's stop) or after the
// request has left it finds nothing and does nothing.
//
// Loop thread only; copyable, so that a chain of jobs can pass it on.
class HeldAnswer {
public:
    // Sets the answer's status (and body); called only while the
    // connection still holds the request.
    typedef std::function<void(HTTPRequest& aRequest)> Fill;

    HeldAnswer(std::weak_ptr<HTTPConnection*> aConnection, uint64_t aNumber)
        : connection(std::move(aConnection)), number(aNumber) {}

    // Fills the held request in and lets the connection send it; nothing
    // when the connection or the request has gone. The first call counts.
    void give(const Fill& aFill) const;

private:
    std::weak_ptr<HTTPConnection*> connection;
    uint64_t number;
};
