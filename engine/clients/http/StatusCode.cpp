/*
 * Maps each status code to its status-line text by array index.
 */
#include "StatusCode.h"

// Entries follow the Code enum's order, since text() indexes by code; reordering either mislabels
// answers.
const std::string StatusCode::_strCodes[CODE_COUNT] = {
    "UNDEFINED",
    "200 OK",
    "206 Partial Content",
    "400 Bad Request",
    "403 Forbidden",
    "404 Not Found",
    "409 Conflict",
    "416 Requested Range Not Satisfiable",
    "500 Internal Server Error",
};

const std::string& StatusCode::text() const {
    if (code < UNDEFINED || code >= CODE_COUNT)
        return _strCodes[UNDEFINED];
    return _strCodes[code];
}
