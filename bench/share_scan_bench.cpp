// First scan and hash of a share of 10,000 files (1 GiB in all) against the
// rhash command hashing the same tree, in the same run and from the same
// page cache. Also prints how much "share.xml" text the scan wrote and how
// long a thread that asks the share every few milliseconds what the engine
// loop asks it (the share size, a hub search that matches nothing and so
// reads every name) had to wait: the longest wait and the 99.9th percentile,
// beside the same probes on a lock nobody else takes and the same search on
// the finished share with no scan running.
//
//   share_scan_bench [files] [total-MiB]      (default 10000 1024)
//
// The tree goes to a fresh directory under $TMPDIR (or /tmp) and is removed.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "File.h"
#include "Path.h"
#include "search/Search.h"
#include "share/ShareTree.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string makeTempDir() {
    const char* env = std::getenv("TMPDIR");
    std::string pattern = std::string(env && *env ? env : "/tmp") + "/share-scan-bench-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return std::string(buffer.data()) + "/";
}

// Files of varied sizes around the mean, 100 to a folder, each with its own
// bytes (a sliding window over one random block).
uint64_t generateTree(const std::string& root, int files, uint64_t totalBytes) {
    std::vector<char> noise(4 * 1024 * 1024);
    uint32_t state = 12345;
    for (char& c : noise) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    const uint64_t mean = totalBytes / static_cast<uint64_t>(files);
    uint64_t written = 0;
    for (int i = 0; i < files; ++i) {
        const std::string folder = root + "folder" + std::to_string(i / 100) + "/";
        if (i % 100 == 0)
            File::ensureDirectory(folder);
        uint64_t size = mean / 2 + (static_cast<uint64_t>(i) * 7919u) % mean;
        if (i == files - 1)
            size = totalBytes > written ? totalBytes - written : mean;
        size = std::min<uint64_t>(size, noise.size() - 4096);
        File file(folder + "file" + std::to_string(i) + ".bin", File::WRITE, File::CREATE | File::TRUNCATE);
        file.write(noise.data() + (i * 397) % 4096, static_cast<size_t>(size));
        written += size;
    }
    return written;
}

double timeRhash(const std::string& root) {
    const std::string output = "/dev/null";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY, 0);
    const char* argv[] = {"rhash", "--tth", "-r", root.c_str(), nullptr};
    const Clock::time_point start = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "rhash", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? secondsSince(start) : -1;
}

// A search that matches no name: it reads the whole index, the longest a
// search holds the lock.
const char* const NO_MATCH_PATTERN = "no such name anywhere";
const auto PROBE_INTERVAL = std::chrono::milliseconds(2);
const int IDLE_SHARE_PROBES = 300;

// Milliseconds each probe of one kind waited.
struct Waits {
    std::vector<double> ms;

    template <class Probe>
    void time(Probe probe) {
        const Clock::time_point start = Clock::now();
        probe();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    double longest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
    double percentile(double q) const {
        if (ms.empty())
            return 0;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
    }
};

struct ScanResult {
    double seconds = 0;
    ShareTree::SaveStats saves;
    Waits sizeWaits;
    Waits findWaits;
    // The same probe on a lock nobody else takes: what the machine's own
    // scheduling adds to any wait (a loaded machine wakes a thread late).
    Waits idleWaits;
    // The same search on the finished share, nothing else running: what the
    // search itself costs.
    Waits idleShareFindWaits;
    uint64_t sharedBytes = 0;
};

ScanResult timeScan(const std::string& root, const std::string& shareFile) {
    std::filesystem::remove(shareFile);
    ShareTree tree(shareFile);
    tree.Add("Bench", Path(root, Path::TYPE_DIR));
    const ShareTree::SaveStats before = tree.saveStats();

    std::atomic<bool> done{false};
    ScanResult result;
    // Both take the share lock, as the engine loop does.
    std::thread prober([&] {
        while (!done) {
            result.sizeWaits.time([&] { tree.shareSize(); });
            result.findWaits.time([&] { tree.Find(NO_MATCH_PATTERN, Search::TYPE_ANY); });
            std::this_thread::sleep_for(PROBE_INTERVAL);
        }
    });
    std::thread idleProber([&] {
        std::mutex idle;
        while (!done) {
            result.idleWaits.time([&] { std::lock_guard<std::mutex> guard(idle); });
            std::this_thread::sleep_for(PROBE_INTERVAL);
        }
    });
    const Clock::time_point start = Clock::now();
    tree.Update(1);
    result.seconds = secondsSince(start);
    done = true;
    prober.join();
    idleProber.join();

    const ShareTree::SaveStats after = tree.saveStats();
    result.saves.saves = after.saves - before.saves;
    result.saves.bytes = after.bytes - before.bytes;
    result.sharedBytes = tree.shareSize();
    for (int i = 0; i < IDLE_SHARE_PROBES; ++i) {
        result.idleShareFindWaits.time([&] { tree.Find(NO_MATCH_PATTERN, Search::TYPE_ANY); });
        std::this_thread::sleep_for(PROBE_INTERVAL);
    }
    return result;
}

} // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    const uint64_t totalMiB = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const std::string dir = makeTempDir();
    const std::string root = dir + "tree/";

    std::printf("generating %d files, %llu MiB in all, under %s\n", files,
                static_cast<unsigned long long>(totalMiB), root.c_str());
    const uint64_t bytes = generateTree(root, files, totalMiB * 1024 * 1024);

    // rhash first warms the page cache for both; each side then runs twice
    // and its better time counts.
    const double rhash1 = timeRhash(root);
    const ScanResult scan1 = timeScan(root, dir + "share.xml");
    const double rhash2 = timeRhash(root);
    const ScanResult scan2 = timeScan(root, dir + "share.xml");
    const double rhashBest = std::min(rhash1, rhash2);
    const ScanResult& best = scan1.seconds <= scan2.seconds ? scan1 : scan2;

    std::printf("rhash --tth -r:        %.3f s, %.3f s\n", rhash1, rhash2);
    std::printf("share scan and hash:   %.3f s, %.3f s (%llu bytes shared)\n", scan1.seconds, scan2.seconds,
                static_cast<unsigned long long>(best.sharedBytes));
    if (rhashBest > 0)
        std::printf("ratio scan / rhash:    %.3f (goal <= 1.2)\n", best.seconds / rhashBest);
    std::printf("throughput:            %.1f MiB/s\n", bytes / 1048576.0 / best.seconds);
    std::printf("share.xml writes:      %llu, %llu bytes in all (final file %llu bytes)\n",
                static_cast<unsigned long long>(best.saves.saves),
                static_cast<unsigned long long>(best.saves.bytes),
                static_cast<unsigned long long>(std::filesystem::file_size(dir + "share.xml")));
    const ScanResult& other = &best == &scan1 ? scan2 : scan1;
    std::printf("share lock waits during the scan, longest / p99.9 (goal: longest < 10 ms, well under 1 ms when\n"
                "the machine is quiet), this run | the other run:\n");
    auto print = [&](const char* what, const Waits ScanResult::*waits) {
        const Waits& mine = best.*waits;
        const Waits& theirs = other.*waits;
        std::printf("  %-34s %7.3f / %7.3f ms over %5zu probes | %7.3f / %7.3f ms\n", what, mine.longest(),
                    mine.percentile(0.999), mine.ms.size(), theirs.longest(), theirs.percentile(0.999));
    };
    print("shareSize", &ScanResult::sizeWaits);
    print("Find (no match: every name)", &ScanResult::findWaits);
    print("a lock nobody else takes", &ScanResult::idleWaits);
    print("Find on the share, no scan running", &ScanResult::idleShareFindWaits);

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
