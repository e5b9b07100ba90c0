/*
 * Makes a fresh directory from an XXXXXX pattern under $TMPDIR (or /tmp) with mkdtemp, and removes
 * it with all its contents in the destructor, ignoring any error.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <errno.h>

namespace {

std::string tempBase() {
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, so base is never empty and back() below is valid.
    std::string base = (env && *env) ? env : "/tmp";
    if (base.back() != '/')
        base += '/';
    return base;
}

} // namespace

TempDir::TempDir() {
    std::string pattern = tempBase() + "velmo-test-XXXXXX";
    // mkdtemp rewrites the six X's in place, so it gets a writable, NUL-terminated copy of the
    // pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp(" + pattern + ") failed: " + std::strerror(errno));
    dir.assign(buf.data());
    dir += '/';
}

TempDir::~TempDir() {
    // A destructor must not throw; a leftover temp dir is not worth aborting for.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
