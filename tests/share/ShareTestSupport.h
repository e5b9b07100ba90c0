#pragma once

// Helpers for the share tests: files on disk with chosen content and
// modification times, and the outside tools (rhash, bzip2) the results are
// checked against.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "File.h"
#include "SimpleXML.h"
#include "support/TempDir.h"

namespace sharetest {

inline void makeDirs(const std::string& path) {
    File::ensureDirectory(path.back() == '/' ? path : path + "/");
}

inline void writeFile(const std::string& path, const std::string& content) {
    makeDirs(path.substr(0, path.rfind('/') + 1));
    File file(path, File::WRITE, File::CREATE | File::TRUNCATE);
    file.write(content);
}

inline std::string readFile(const std::string& path) {
    File file(path, File::READ, File::OPEN);
    return file.read();
}

inline void setMtime(const std::string& path, int64_t seconds) {
    timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

// Deterministic bytes that differ per seed.
inline std::string pseudoRandomBytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Runs a program (no shell) and returns its standard output; `ok` tells
// whether it ran and exited with 0.
inline std::string runProgram(const std::vector<std::string>& argv, bool& ok) {
    ok = false;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return std::string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string output;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(pipeFds[0], buffer, sizeof(buffer));
        if (got <= 0)
            break;
        output.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
        ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return output;
}

inline bool haveProgram(const std::string& name) {
    bool ok;
    runProgram({name, "--version"}, ok);
    return ok;
}

// The tool prints lower case; the engine's base32 text is upper case.
inline std::string rhashTTH(const std::string& path) {
    bool ok;
    std::string output = runProgram({"rhash", "--tth", path}, ok);
    std::string root = output.substr(0, output.find(' '));
    std::transform(root.begin(), root.end(), root.begin(), [](unsigned char c) { return std::toupper(c); });
    return ok ? root : std::string();
}

// Parses XML text (an XML declaration first is allowed) and writes it
// back in the engine's text form.
inline std::string rewrittenBySimpleXML(const std::string& text) {
    SimpleXML xml;
    xml.fromXML(text);
    return xml.toXML();
}

} // namespace sharetest
