/*
 * Inspects another process's descriptors through /proc. Each link in /proc/PID/fd is compared with
 * the real path of the file, and the "pos:" field in the matching fdinfo entry gives its offset.
 * waitForReading polls that every 10 ms, and makeSparseFile only sets a length.
 */
#include "support/OpenFileProbe.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

namespace {

std::string resolved(const std::string& path) {
    // When realpath fails, for instance on a missing file, the path is compared as given.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : path;
}

std::string linkTarget(const std::string& link) {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof(buffer));
    // readlink does not terminate the buffer, so its returned length bounds the string; an error
    // gives empty, which matches no path.
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

// -1 when the fdinfo file cannot be read or has no "pos:" line.
int64_t positionIn(const std::string& fdinfo) {
    std::ifstream in(fdinfo);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, "pos:") == 0)
            return std::strtoll(line.c_str() + 4, nullptr, 10);
    }
    return -1;
}

} // namespace

int64_t OpenFileProbe::readPosition(pid_t pid, const std::string& path) {
    const std::string wanted = resolved(path);
    const std::string proc = "/proc/" + std::to_string(pid);
    // -1 when the process's fd directory cannot be opened (no such process, or no permission).
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir((proc + "/fd").c_str()), ::closedir);
    if (!fds)
        return -1;
    int64_t position = -1;
    while (const dirent* entry = ::readdir(fds.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || linkTarget(proc + "/fd/" + name) != wanted)
            continue;
        const int64_t at = positionIn(proc + "/fdinfo/" + name);
        if (at > position)
            position = at;
    }
    return position;
}

bool OpenFileProbe::waitForReading(pid_t pid, const std::string& path,
                                   std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A position of 0 counts as not yet reading, so an open but unread file keeps the wait going.
    while (readPosition(pid, path) <= 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool OpenFileProbe::makeSparseFile(const std::string& path, int64_t size) {
    // O_TRUNC drops any old contents, so after ftruncate the whole file is a hole.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    // The descriptor is closed even when ftruncate failed; both results must succeed.
    return ::close(fd) == 0 && sized;
}
