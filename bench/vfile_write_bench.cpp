// Writes a 1 GiB file through VirtualFileManager in 4 MiB chunks filled 64 KiB
// at a time, as a download connection fills them, once per write slice (the
// most a chunk hands the system in one write: 64 KiB, 256 KiB, 1 MiB, and
// the whole chunk) and prints each one's CPU seconds per GiB and its longest
// call (what the engine's loop would stall for), so that the slice can be
// chosen by measuring. Then writes it in chunks of 48 KiB, 1 MiB,
// 4 MiB and 16 MiB and compares the throughput with dd conv=fdatasync
// writing the same amount to the same disk (completing a virtual file syncs
// it). The disk is shared and its speed drifts, so each chunk size gets its
// own reference: dd and the virtual file take turns, a few rounds each, and
// the medians count (goal: at least 0.7 of dd at every chunk size). Prints
// the state-file rewrites per GiB, the same with a state save after every
// chunk (on a smaller file), and checks that a reader following 10 MiB
// behind the writer sees every byte once, for a file on disk and a
// memory-only one.
//
//   vfile_write_bench [size-in-MiB] [rounds]     (default 1024 3)
//
// Files go to a fresh directory under $TMPDIR (or /tmp) and are removed.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/resource.h>

#include "Path.h"
#include "Settings.h"
#include "TTHValue.h"
#include "Util.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/VirtualFileSerializer.h"

namespace {

using Clock = std::chrono::steady_clock;

const uint64_t MiB = 1024 * 1024;
const uint64_t FOLLOW_DISTANCE = 10 * MiB;
// Content repeats with this prime period, so that a byte out of place shows.
const size_t PATTERN_PERIOD = 1048573;

double secondsSince(Clock::time_point aStart) {
    return std::chrono::duration<double>(Clock::now() - aStart).count();
}

double mibPerSecond(uint64_t aBytes, double aSeconds) {
    return aSeconds > 0 ? static_cast<double>(aBytes) / MiB / aSeconds : 0;
}

std::vector<uint8_t> makePattern() {
    std::vector<uint8_t> bytes(PATTERN_PERIOD + 16 * MiB);
    uint64_t state = 88172645463325252ull;
    for (size_t i = 0; i < PATTERN_PERIOD; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes[i] = static_cast<uint8_t>(state);
    }
    // Room to copy up to 16 MiB from any starting point in one go.
    for (size_t i = PATTERN_PERIOD; i < bytes.size(); ++i)
        bytes[i] = bytes[i % PATTERN_PERIOD];
    return bytes;
}

const uint8_t* patternAt(const std::vector<uint8_t>& aPattern, uint64_t aOffset) {
    return aPattern.data() + aOffset % PATTERN_PERIOD;
}

double runDd(const std::string& aFile, uint64_t aMiB, bool aSync) {
    const std::string command = "dd if=/dev/zero of='" + aFile +
                                "' bs=1M count=" + std::to_string(aMiB) +
                                (aSync ? " conv=fdatasync" : "") + " status=none";
    const auto start = Clock::now();
    const int rc = std::system(command.c_str());
    const double seconds = secondsSince(start);
    std::remove(aFile.c_str());
    return rc == 0 ? seconds : -1;
}

void setChunkSize(uint64_t aBytes) {
    Settings::instance()->set(Settings::DOWNLOAD_MIN_CHUNK_SIZE, static_cast<int32_t>(aBytes));
    Settings::instance()->set(Settings::DOWNLOAD_MAX_CHUNK_SIZE, static_cast<int32_t>(aBytes));
}

struct WriteResult {
    double seconds = -1;
    uint64_t stateSaves = 0;
};

// Open to last Close, with no reader: chunks are cut from the start.
WriteResult writeThrough(const std::string& aFolder, uint64_t aSize, uint64_t aChunk,
                         const std::vector<uint8_t>& aPattern, const TTHValue& aTTH) {
    VirtualFileManager* manager = VirtualFileManager::instance();
    setChunkSize(aChunk);
    const Path path(aFolder + "bench.part", Path::TYPE_FILE);
    WriteResult result;
    const uint64_t savesBefore = VirtualFileSerializer::SaveCount();
    const auto start = Clock::now();
    _VirtualFileHandle* handle = manager->Open(aTTH, aSize, path, false);
    while (!manager->Completed(handle)) {
        VirtualFileChunk* chunk = manager->AcquireChunk(handle, aChunk);
        if (!chunk || !chunk->AddData(patternAt(aPattern, chunk->Offset()), chunk->Size())) {
            std::printf("  could not cut or fill a chunk\n");
            manager->Close(handle);
            return result;
        }
        manager->WriteChunk(handle, chunk);
        if (manager->Error(handle)) {
            std::printf("  write error: %s\n", manager->ErrorText(handle).c_str());
            manager->Close(handle);
            return result;
        }
    }
    manager->Close(handle);
    result.seconds = secondsSince(start);
    result.stateSaves = VirtualFileSerializer::SaveCount() - savesBefore;
    std::remove(path.nativePath().c_str());
    return result;
}

double cpuSeconds() {
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct SliceResult {
    double seconds = -1;
    double cpu = 0;
    double longestCall = 0;
    // The call that took the last chunk in, which syncs the whole file.
    double lastCall = 0;
};

// 4 MiB chunks, each filled FILL_STEP at a time; every AddData and
// WriteChunk call is timed.
SliceResult writeInSlices(const std::string& aFolder, uint64_t aSize, uint64_t aSlice,
                          const std::vector<uint8_t>& aPattern, const TTHValue& aTTH) {
    const uint64_t CHUNK = 4 * MiB;
    const uint64_t FILL_STEP = 64 * 1024;
    VirtualFileManager* manager = VirtualFileManager::instance();
    setChunkSize(CHUNK);
    VirtualFile::setWriteSlice(aSlice);
    const Path path(aFolder + "slices.part", Path::TYPE_FILE);
    SliceResult result;
    auto timed = [&result](auto aCall) {
        const auto start = Clock::now();
        aCall();
        result.longestCall = std::max(result.longestCall, secondsSince(start));
    };
    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    _VirtualFileHandle* handle = manager->Open(aTTH, aSize, path, false);
    while (!manager->Completed(handle)) {
        VirtualFileChunk* chunk = manager->AcquireChunk(handle, CHUNK);
        if (!chunk) {
            std::printf("  could not cut a chunk\n");
            manager->Close(handle);
            return result;
        }
        while (!chunk->Completed()) {
            const uint64_t count = std::min(FILL_STEP, chunk->Size() - chunk->SelfOffset());
            const uint64_t at = chunk->Offset() + chunk->SelfOffset();
            timed([&] { chunk->AddData(patternAt(aPattern, at), count); });
        }
        if (manager->WritedData(handle) + chunk->Size() == aSize) {
            const auto last = Clock::now();
            manager->WriteChunk(handle, chunk);
            result.lastCall = secondsSince(last);
        } else {
            timed([&] { manager->WriteChunk(handle, chunk); });
        }
        if (manager->Error(handle)) {
            std::printf("  write error: %s\n", manager->ErrorText(handle).c_str());
            manager->Close(handle);
            return result;
        }
    }
    manager->Close(handle);
    result.seconds = secondsSince(start);
    result.cpu = cpuSeconds() - cpuBefore;
    std::remove(path.nativePath().c_str());
    return result;
}

struct FollowResult {
    bool ok = true;
    uint64_t bytesRead = 0;
    double seconds = 0;
};

// The writer takes chunks as the manager cuts them around the reader; the
// reader reads whatever lies more than FOLLOW_DISTANCE behind the written
// front, then the rest at the end.
FollowResult followWriter(const std::string& aFolder, uint64_t aSize, bool aMemoryOnly,
                          const std::vector<uint8_t>& aPattern, const TTHValue& aTTH) {
    VirtualFileManager* manager = VirtualFileManager::instance();
    setChunkSize(48 * 1024);
    Settings::instance()->set(Settings::DOWNLOAD_MAX_CHUNK_SIZE, static_cast<int32_t>(4 * MiB));
    const Path path(aFolder + "follow.part", Path::TYPE_FILE);
    _VirtualFileHandle* writer =
        aMemoryOnly ? manager->OpenFake(aTTH, aSize) : manager->Open(aTTH, aSize, path, false);
    _VirtualFileHandle* reader = manager->Dup(writer);
    manager->RegisterReader(reader);

    FollowResult result;
    std::vector<uint8_t> buffer(4 * MiB);
    uint64_t front = 0; // everything below it is written
    auto readUpTo = [&](uint64_t aLimit) {
        while (result.ok && reader->getPos() < aLimit) {
            const uint64_t at = reader->getPos();
            const int64_t got = manager->Read(reader, buffer.data(),
                                              std::min<uint64_t>(buffer.size(), aLimit - at));
            if (got <= 0 || std::memcmp(buffer.data(), patternAt(aPattern, at),
                                        static_cast<size_t>(got)) != 0) {
                result.ok = false;
                break;
            }
            result.bytesRead += static_cast<uint64_t>(got);
        }
    };

    const auto start = Clock::now();
    while (result.ok && front < aSize) {
        VirtualFileChunk* chunk = manager->AcquireChunk(writer, 4 * MiB);
        if (!chunk || chunk->Offset() != front) {
            // Chunks must come in order right after the front: the reader
            // steers them there.
            result.ok = false;
            break;
        }
        chunk->AddData(patternAt(aPattern, chunk->Offset()), chunk->Size());
        front += chunk->Size();
        manager->WriteChunk(writer, chunk);
        if (front > FOLLOW_DISTANCE)
            readUpTo(front - FOLLOW_DISTANCE);
    }
    readUpTo(aSize);
    result.seconds = secondsSince(start);
    result.ok = result.ok && result.bytesRead == aSize && !manager->Error(writer);
    manager->Close(reader);
    manager->Close(writer);
    std::remove(path.nativePath().c_str());
    return result;
}

double median(std::vector<double> aValues) {
    std::sort(aValues.begin(), aValues.end());
    const size_t n = aValues.size();
    if (n == 0)
        return -1;
    return n % 2 ? aValues[n / 2] : (aValues[n / 2 - 1] + aValues[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    const uint64_t sizeMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const uint64_t size = sizeMiB * MiB;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vfile-bench-XXXXXX";
    if (!::mkdtemp(&pattern[0])) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern + "/";
    ::setenv("HOME", pattern.c_str(), 1);
    Util::initialize();
    std::filesystem::create_directories(dir + "Downloads");
    const std::string folder = dir + "Downloads/";
    const std::vector<uint8_t> bytes = makePattern();
    const double gib = static_cast<double>(size) / (1024.0 * MiB);

    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::printf("virtual file write: %llu MiB in %s, %d rounds per chunk size\n",
                static_cast<unsigned long long>(sizeMiB), dir.c_str(), rounds);
    std::printf("  (state file rewritten at most every %lld ms while chunks arrive, and on close)\n",
                static_cast<long long>(VirtualFile::getStateSaveInterval().count()));
    const double dd = runDd(folder + "dd.bin", sizeMiB, false);
    std::printf("  dd, no sync (page cache)  %8.0f MiB/s\n", mibPerSecond(size, dd));

    int n = 0;
    const uint64_t defaultSlice = VirtualFile::getWriteSlice();
    std::printf("4 MiB chunks filled 64 KiB at a time, by write slice (engine default %llu KiB):\n",
                static_cast<unsigned long long>(defaultSlice / 1024));
    for (const uint64_t slice : {uint64_t{64 * 1024}, 256 * uint64_t{1024}, 1 * MiB, 4 * MiB}) {
        std::vector<double> cpu;
        std::vector<double> seconds;
        std::vector<double> longest;
        std::vector<double> lastCalls;
        for (int round = 0; round < rounds; ++round) {
            const SliceResult result = writeInSlices(
                folder, size, slice, bytes, TTHValue(std::string(38, 'E') + char('F' + n++ % 20)));
            if (result.seconds < 0)
                break;
            cpu.push_back(result.cpu);
            seconds.push_back(result.seconds);
            longest.push_back(result.longestCall);
            lastCalls.push_back(result.lastCall);
        }
        if (cpu.empty())
            continue;
        std::printf("  slice %5llu KiB: CPU %.2f s per GiB (min %.2f, max %.2f), "
                    "longest call %.1f ms (median of the rounds' longest; "
                    "the last chunk's, with the file's sync, %.1f ms), %.0f MiB/s with that sync\n",
                    static_cast<unsigned long long>(slice / 1024), median(cpu) / gib,
                    *std::min_element(cpu.begin(), cpu.end()) / gib,
                    *std::max_element(cpu.begin(), cpu.end()) / gib, median(longest) * 1000,
                    median(lastCalls) * 1000, mibPerSecond(size, median(seconds)));
    }
    VirtualFile::setWriteSlice(defaultSlice);

    double worst = -1;
    for (const uint64_t chunkSize : {uint64_t{48 * 1024}, 1 * MiB, 4 * MiB, 16 * MiB}) {
        std::vector<double> ddSeconds;
        std::vector<double> fileSeconds;
        uint64_t stateSaves = 0;
        for (int round = 0; round < rounds; ++round) {
            ddSeconds.push_back(runDd(folder + "dd.bin", sizeMiB, true));
            const WriteResult result = writeThrough(folder, size, chunkSize, bytes,
                                                    TTHValue(std::string(38, 'B') + char('C' + n++ % 20)));
            if (result.seconds < 0)
                break;
            fileSeconds.push_back(result.seconds);
            stateSaves += result.stateSaves;
        }
        const double ddMedian = median(ddSeconds);
        const double fileMedian = median(fileSeconds);
        if (fileMedian <= 0 || ddMedian <= 0)
            continue;
        const double ratio = ddMedian / fileMedian;
        worst = worst < 0 ? ratio : std::min(worst, ratio);
        std::printf("  %5llu KiB chunks  %8.0f MiB/s, dd conv=fdatasync %8.0f MiB/s: %.2f of dd, "
                    "%.0f state rewrites per GiB\n",
                    static_cast<unsigned long long>(chunkSize / 1024), mibPerSecond(size, fileMedian),
                    mibPerSecond(size, ddMedian), ratio,
                    static_cast<double>(stateSaves) / fileSeconds.size() / gib);
    }
    std::printf("  lowest ratio over the chunk sizes: %.2f of dd conv=fdatasync (goal >= 0.7)\n", worst);

    // The cost of a state save after every chunk, on a file small enough for
    // the 48 KiB case to end in reasonable time.
    const uint64_t smallMiB = std::min<uint64_t>(sizeMiB, 64);
    const uint64_t smallSize = smallMiB * MiB;
    const std::chrono::milliseconds defaultInterval = VirtualFile::getStateSaveInterval();
    VirtualFile::setStateSaveInterval(std::chrono::milliseconds(0));
    const double ddSmall = runDd(folder + "dd.bin", smallMiB, true);
    for (const uint64_t chunkSize : {uint64_t{48 * 1024}, 4 * MiB}) {
        const WriteResult result = writeThrough(folder, smallSize, chunkSize, bytes,
                                                TTHValue(std::string(38, 'C') + char('D' + n++ % 20)));
        if (result.seconds < 0)
            continue;
        std::printf("  %5llu KiB, state every chunk, %llu MiB: %8.0f MiB/s, %.2f of dd conv=fdatasync\n",
                    static_cast<unsigned long long>(chunkSize / 1024),
                    static_cast<unsigned long long>(smallMiB), mibPerSecond(smallSize, result.seconds),
                    ddSmall / result.seconds);
    }
    VirtualFile::setStateSaveInterval(defaultInterval);

    std::printf("reader following %llu MiB behind the writer:\n",
                static_cast<unsigned long long>(FOLLOW_DISTANCE / MiB));
    for (bool memoryOnly : {false, true}) {
        const FollowResult result =
            followWriter(folder, size, memoryOnly, bytes,
                         TTHValue(std::string(38, 'D') + char('E' + memoryOnly)));
        std::printf("  %-12s %s, %llu bytes read, %.0f MiB/s\n",
                    memoryOnly ? "memory-only" : "on disk", result.ok ? "ok" : "mismatch",
                    static_cast<unsigned long long>(result.bytesRead),
                    mibPerSecond(result.bytesRead, result.seconds));
    }

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
