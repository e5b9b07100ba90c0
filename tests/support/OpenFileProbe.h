#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

// Looks at a running process's open files from outside, the way a person
// would with /proc/PID/fd and /proc/PID/fdinfo: shows that a hash is under
// way (the file is open and its read position moves) without any hook in
// the code under test. Linux only.
class OpenFileProbe {
public:
    // The largest read position among the process's descriptors open on
    // the file (symbolic links in the path resolved), or -1 when it has
    // none open.
    static int64_t readPosition(pid_t pid, const std::string& path);

    // Waits, up to the time-out, until the process has the file open and
    // has read past its first byte.
    static bool waitForReading(pid_t pid, const std::string& path,
                               std::chrono::milliseconds timeout);

    // Sparse: the size is set without writing, so the disk holds next to
    // nothing while every read returns zeros.
    static bool makeSparseFile(const std::string& path, int64_t size);
};
