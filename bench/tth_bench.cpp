// Times TTHValue::calculate against the rhash command on the same cached
// file and shows that hashing memory does not grow with the file size.
//
//   tth_bench [large-size-in-MiB]     (default 1024; a 1 MiB file always runs)
//
// Files go to a fresh directory under $TMPDIR (or /tmp) and are removed.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Path.h"
#include "TTHValue.h"
#include "TTHValueException.h"

extern char** environ;

namespace {

const int RUNS = 3;
// Block size for both writing and cache warming; makeFile writes at most this much per write call.
const size_t IO_BLOCK = 1024 * 1024;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point aStart) {
    return std::chrono::duration<double>(Clock::now() - aStart).count();
}

// ru_maxrss is the process's high-water mark and never goes down, so "after" minus "before" is the
// growth caused between the two readings.
long peakRssKiB() {
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

bool writeAll(int aFd, const void* aData, size_t aSize) {
    const char* p = static_cast<const char*>(aData);
    while (aSize > 0) {
        ssize_t n = ::write(aFd, p, aSize);
        // A write interrupted by a signal is retried. A zero or failed write ends the loop with
        // false, so it cannot spin forever.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        aSize -= static_cast<size_t>(n);
    }
    return true;
}

std::string readAll(int aFd) {
    std::string out;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(aFd, chunk, sizeof(chunk));
        // EOF, or an error other than EINTR, returns whatever was read so far, so callers must
        // check the length themselves.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        out.append(chunk, static_cast<size_t>(n));
    }
}

bool makeFile(const std::string& aPath, uint64_t aSize) {
    int fd = ::open(aPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::vector<uint64_t> block(IO_BLOCK / sizeof(uint64_t));
    // The seed must be nonzero, because xorshift started from zero stays zero forever.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    bool ok = true;
    for (uint64_t left = aSize; ok && left > 0;) {
        for (uint64_t& word : block) {
            // xorshift64: cheap content that no layer can compress away.
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        // The last block may be partial. For example, a 1.5 MiB file writes 1 MiB and then 0.5 MiB
        // of a freshly generated block.
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, IO_BLOCK));
        ok = writeAll(fd, block.data(), n);
        left -= n;
    }
    // The file is closed even after a failed write; success needs both the writes and the close to
    // succeed.
    return ::close(fd) == 0 && ok;
}

// Reads the whole file once so that both hashers read from the page cache and not the disk. Open
// or read failures are ignored.
void warmCache(const std::string& aPath) {
    int fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::vector<char> buffer(IO_BLOCK);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

struct OwnRun {
    double bestSeconds = 0;
    long rssBeforeKiB = 0;
    long rssAfterKiB = 0;
    // Zero-initialized, and strncpy copies at most TEXT_LENGTH bytes, so the last byte always
    // stays a terminator.
    char root[TTHValue::TEXT_LENGTH + 1] = {};
};

// Hashes in a child process so that its peak RSS belongs to this file size
// alone and not to an earlier, larger run.
bool runOwn(const std::string& aPath, OwnRun& aResult) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return false;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        OwnRun run;
        run.rssBeforeKiB = peakRssKiB();
        // A huge starting value so the first measured run always becomes the best.
        run.bestSeconds = 1e30;
        try {
            for (int i = 0; i < RUNS; ++i) {
                Clock::time_point start = Clock::now();
                TTHValue root = TTHValue::calculate(Path(aPath, Path::TYPE_FILE));
                run.bestSeconds = std::min(run.bestSeconds, secondsSince(start));
                // Each run overwrites the root, so the last run's value is the one reported.
                std::strncpy(run.root, root.toBase32().c_str(), TTHValue::TEXT_LENGTH);
            }
        } catch (const TTHValueException&) {
            ::_exit(1);
        }
        // This is read after all runs, so it covers the peak of the largest single hash.
        run.rssAfterKiB = peakRssKiB();
        ::_exit(writeAll(pipeFds[1], &run, sizeof(run)) ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string bytes = readAll(pipeFds[0]);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The size check catches a child that died before writing, and the struct is copied raw
    // because both processes run the same binary.
    if (child < 0 || bytes.size() != sizeof(OwnRun) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    std::memcpy(&aResult, bytes.data(), sizeof(OwnRun));
    return true;
}

// Wall time of one whole `rhash --tth` process, start-up included.
bool runTool(const std::string& aPath, double& aSeconds, std::string& aRoot) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    // After dup2, both original pipe ends are closed in the child, so stdout is the only write end
    // rhash holds.
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    std::string format = "%{tth}\n";
    char* argv[] = {const_cast<char*>("rhash"), const_cast<char*>("--tth"),
                    const_cast<char*>("--printf"), &format[0],
                    const_cast<char*>(aPath.c_str()), nullptr};
    // The clock starts before the spawn, so process start-up counts toward the tool's time.
    Clock::time_point start = Clock::now();
    pid_t child = -1;
    int spawned = ::posix_spawnp(&child, "rhash", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return false;
    }
    std::string out = readAll(pipeFds[0]);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    aSeconds = secondsSince(start);
    // Trailing spaces and line endings are trimmed. An all-whitespace output gives npos, and npos
    // + 1 wraps to 0, which clears the string.
    out.erase(out.find_last_not_of(" \r\n") + 1);
    // The output is upper-cased so it can be compared with own.root as text.
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    aRoot = out;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool benchOneSize(const std::string& aDir, uint64_t aSize) {
    std::string path = aDir + "data-" + std::to_string(aSize);
    if (!makeFile(path, aSize)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        ::unlink(path.c_str());
        return false;
    }
    warmCache(path);

    OwnRun own;
    bool ownOk = runOwn(path, own);
    double toolBest = 1e30;
    std::string toolRoot;
    bool toolOk = true;
    // The loop stops at the first failed rhash run, so a missing tool costs only one spawn
    // attempt.
    for (int i = 0; i < RUNS && toolOk; ++i) {
        double seconds = 0;
        toolOk = runTool(path, seconds, toolRoot);
        toolBest = std::min(toolBest, seconds);
    }
    ::unlink(path.c_str());

    double mib = static_cast<double>(aSize) / (1024.0 * 1024.0);
    std::printf("size %.0f MiB (%llu bytes), best of %d runs, cache warm\n", mib,
                static_cast<unsigned long long>(aSize), RUNS);
    if (!ownOk) {
        std::printf("  TTHValue::calculate failed\n");
        return false;
    }
    std::printf("  TTHValue::calculate  %9.4f s  %8.1f MiB/s\n", own.bestSeconds,
                mib / own.bestSeconds);
    if (toolOk) {
        std::printf("  rhash --tth          %9.4f s  %8.1f MiB/s\n", toolBest, mib / toolBest);
        std::printf("  ratio own/rhash      %9.3f  (goal <= 1.05; for small files the tool's "
                    "process start-up dominates)\n",
                    own.bestSeconds / toolBest);
        std::printf("  roots %s (%s)\n", toolRoot == own.root ? "match" : "DIFFER", own.root);
    } else {
        std::printf("  rhash --tth          not available\n");
    }
    std::printf("  peak RSS of the hashing process: %ld KiB before, %ld KiB after "
                "(growth %ld KiB)\n",
                own.rssBeforeKiB, own.rssAfterKiB, own.rssAfterKiB - own.rssBeforeKiB);
    return true;
}

std::string makeTempDir() {
    const char* env = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string base = (env && *env) ? env : "/tmp";
    std::string pattern = base + "/tth-bench-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        return std::string();
    // The trailing slash lets benchOneSize append file names directly.
    return std::string(buf.data()) + "/";
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t largeMiB = 1024;
    if (argc > 1) {
        char* end = nullptr;
        unsigned long long parsed = std::strtoull(argv[1], &end, 10);
        // This rejects trailing characters and zero. An empty argument leaves end at the start and
        // parsed at 0, so it is rejected too.
        if (!end || *end != '\0' || parsed == 0) {
            std::fprintf(stderr, "usage: %s [large-size-in-MiB]\n", argv[0]);
            return 2;
        }
        largeMiB = parsed;
    }
    std::string dir = makeTempDir();
    if (dir.empty()) {
        std::fprintf(stderr, "cannot make a temporary directory\n");
        return 1;
    }
    bool ok = benchOneSize(dir, 1024ull * 1024);
    // The 1 MiB size always runs first; a large size of 1 is skipped so it is not measured twice.
    // The large benchmark runs even if the small one failed.
    if (largeMiB != 1)
        ok = benchOneSize(dir, largeMiB * 1024 * 1024) && ok;
    ::rmdir(dir.c_str());
    return ok ? 0 : 1;
}
