#pragma once

#include "Exception.h"

// Thrown by the XML builder, its cursor and the parser; the text says what was
// wrong and, for parse errors, in which element.
class SimpleXMLException : public Exception {
public:
    explicit SimpleXMLException(const std::string& aError) : Exception(aError) {}
    ~SimpleXMLException() override = default;
};
