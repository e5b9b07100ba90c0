// Cost of one scheduler tick (DownloadManager::takeSlots) with 1,000 queued
// downloads of 50 sources each and no connection yet: every tick walks the
// whole queue, checks each download's search, and every tenth-or-so tick a
// download's invitation pass asks 10 of its sources through the hub. The
// hub and the clock are the manager's test seams: the hub accepts every
// request, the clock steps one second per tick. Prints median and p99
// against the 5 ms goal and against the same queue without sources (a walk
// that ends each step early) measured in the same run.
//
// Everything lives in a temporary HOME that is removed at the end.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <ftw.h>
#include <sys/resource.h>
#include <unistd.h>

#include "Settings.h"
#include "TTHValue.h"
#include "Util.h"
#include "downloads/DownloadManager.h"
#include "search/SearchManager.h"
#include "share/ShareManager.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFileManager.h"

namespace {

const int DOWNLOADS = 1000;
const int SOURCES = 50;
const int NICK_POOL = 5000;
const int WARMUP = 30;
const int TICKS = 400;
const double GOAL_MS = 5.0;

using Clock = std::chrono::steady_clock;

// 39 base32 characters from the number.
TTHValue tthOf(int n) {
    static const char* const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string text(TTHValue::TEXT_LENGTH, 'B');
    for (int i = 0; i < 6; ++i, n /= 32)
        text[TTHValue::TEXT_LENGTH - 1 - i] = ALPHABET[n % 32];
    return TTHValue(text);
}

int removeEntry(const char* path, const struct stat*, int, FTW*) {
    return ::remove(path);
}

struct Stats {
    double median = 0;
    double p99 = 0;
};

Stats summarize(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    Stats stats;
    stats.median = samples[samples.size() / 2];
    stats.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    return stats;
}

// Runs the ticks on the manager as it is; times in milliseconds.
Stats measure(DownloadManager* manager, timeval& now) {
    std::vector<double> samples;
    for (int i = 0; i < WARMUP + TICKS; ++i) {
        ++now.tv_sec;
        const auto start = Clock::now();
        manager->takeSlots();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (i >= WARMUP)
            samples.push_back(ms);
    }
    return summarize(samples);
}

} // namespace

int main() {
    // One open data file per download.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    char pattern[] = "/tmp/scheduler_tick_bench.XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    Util::initialize();
    Settings::instance()->set(Settings::DOWNLOAD_DIRECTORY, home + "/Downloads/");

    timeval now{1000000, 0};
    long long invitations = 0;
    DownloadManager* manager = DownloadManager::instance();
    DownloadManager::HubAccess hub;
    hub.ownNick = [] { return std::string("engine"); };
    hub.requestConnection = [&invitations](const std::string&) {
        ++invitations;
        return true;
    };
    hub.searchTTH = [](const TTHValue&, bool) { return std::string(); };
    manager->setHubAccess(hub);
    manager->setClock([&now] { return now; });

    for (int i = 0; i < DOWNLOADS; ++i)
        if (!manager->addDownload(tthOf(i), 700u * 1024 * 1024, "film" + std::to_string(i) + ".avi",
                                  Download::PRIORITY_NORMAL)) {
            std::fprintf(stderr, "download %d could not be added\n", i);
            return 1;
        }
    const Stats bare = measure(manager, now);

    for (int i = 0; i < DOWNLOADS; ++i)
        for (int j = 0; j < SOURCES; ++j)
            manager->getSources().AddSource(tthOf(i), "user" + std::to_string((i * 7 + j) % NICK_POOL));
    invitations = 0;
    const Stats full = measure(manager, now);

    std::printf("scheduler tick, %d downloads x %d sources, %d ticks (1 s apart)\n", DOWNLOADS, SOURCES, TICKS);
    std::printf("  median %.3f ms  p99 %.3f ms  (goal < %.1f ms: median %.2fx, p99 %.2fx of it)\n",
                full.median, full.p99, GOAL_MS, full.median / GOAL_MS, full.p99 / GOAL_MS);
    std::printf("  reference, same queue without sources: median %.3f ms  p99 %.3f ms (ratio %.2fx)\n",
                bare.median, bare.p99, bare.median > 0 ? full.median / bare.median : 0.0);
    std::printf("  connection requests sent: %lld (%.1f per tick)\n", invitations,
                static_cast<double>(invitations) / (WARMUP + TICKS));

    DownloadManager::deleteInstance();
    SearchManager::deleteInstance();
    UploadManager::deleteInstance();
    ShareManager::deleteInstance();
    VirtualFileManager::deleteInstance();
    ::nftw(home.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
