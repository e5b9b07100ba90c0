#pragma once

#include <string>

#include "Exception.h"

// Thrown by TTHValue::calculate when a file's root cannot be computed;
// callers treat the file as not hashed.
class TTHValueException : public Exception {
public:
    explicit TTHValueException(const std::string& aError) : Exception(aError) {}
    ~TTHValueException() override {}
};
