#pragma once

#include <cstdint>
#include <string>

// The status of one local API answer. UNDEFINED means no status has been set
// yet; an answer is never sent in that state.
class StatusCode {
public:
    enum Code : int32_t {
        UNDEFINED = 0,
        OK_200,
        PARTIAL_CONTENT_206,
        BAD_REQUEST_400,
        FORBIDDEN_403,
        NOT_FOUND_404,
        CONFLICT_409,
        RANGE_NOT_SATISFIABLE_416,
        INTERNAL_ERROR_500,
        CODE_COUNT
    };

    StatusCode() = default;
    StatusCode(Code aCode) : code(aCode) {} // NOLINT: a code is a status

    void setCode(Code aCode) { code = aCode; }
    operator Code() const { return code; }
    // The status-line text ("200 OK", ...); the text of UNDEFINED for a value
    // outside the table.
    operator const std::string&() const { return text(); }
    const std::string& text() const;

private:
    static const std::string _strCodes[CODE_COUNT];

    Code code = UNDEFINED;
};
