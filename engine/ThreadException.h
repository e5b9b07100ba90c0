#pragma once

#include "Exception.h"

// Thrown by Thread::start when the system refuses to create a thread.
class ThreadException : public Exception {
public:
    explicit ThreadException(const std::string& aError) : Exception(aError) {}
};
