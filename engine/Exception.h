#pragma once

#include <string>

// Root of the engine's own exceptions. Not derived from std::exception on
// purpose: what() hands out the message as a std::string reference, which
// callers forward straight into log lines and API answers.
class Exception {
public:
    explicit Exception(const std::string& aError = std::string());
    virtual ~Exception();

    virtual const std::string& what() const;

protected:
    std::string error;
};
