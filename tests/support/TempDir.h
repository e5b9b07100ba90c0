#pragma once

#include <string>

// A fresh private directory under $TMPDIR (or /tmp), made with mkdtemp so
// tests running in parallel never share one. Removed recursively, with
// everything a test left in it, when the object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Always ends with "/", so file names can be appended directly.
    const std::string& path() const { return dir; }

private:
    std::string dir;
};
