#pragma once

#include <string>

#include "Exception.h"

// Every file operation's failure. The code is the system error number, or 0
// where the failure has none ("Read error", "Disk full(?)", ...).
class FileException : public Exception {
public:
    explicit FileException(const std::string& msg, int code = 0) : Exception(msg), code(code) {}
    ~FileException() override = default;

    const std::string& what() const override { return error; }
    virtual int errCode() const { return code; }

private:
    int code;
};
