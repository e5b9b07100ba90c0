#pragma once

// A private X server (Xvfb) for the tests that paint: it picks a free
// display number itself and tells it on its output. The connection and the
// server end with the object.

#include <memory>
#include <string>

#include "support/ChildProcess.h"

struct _XDisplay;

class XvfbDisplay {
public:
    XvfbDisplay();
    ~XvfbDisplay();

    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // Null when the server did not start (error says why).
    _XDisplay* display() const { return connection; }
    const std::string& error() const { return failure; }

private:
    std::unique_ptr<ChildProcess> server;
    _XDisplay* connection = nullptr;
    std::string failure;
};
