#pragma once

#include <QString>

// Reads one variable of the process environment as the desktop program saw
// it at start; an unset variable reads as an empty string.
class Envar {
public:
    static QString get(const char* name);
};
