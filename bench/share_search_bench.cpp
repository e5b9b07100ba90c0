// Name-search and TTH look-up latency of the share index over 100,000 and
// 1,000,000 shared names. Patterns come in three kinds: common ones whose
// ten candidates are found early, rare ones found once somewhere, and ones
// that match nothing (a scan over every name, the worst case).
//
//   share_search_bench [queries-per-kind]     (default 2000)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Path.h"
#include "TTHValue.h"
#include "search/Search.h"
#include "share/ShareIndex.h"
#include "share/ShareItem.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each name begins with two of these 24 words, so a query for any one of them matches many names,
// and the common-word queries cycle through this same list.
const char* const WORDS[] = {"love",  "night", "summer", "live",   "remix", "acoustic", "dream", "city",
                             "river", "blue",  "golden", "echo",   "storm", "silent",   "fire",  "ocean",
                             "road",  "heart", "winter", "shadow", "light", "dance",    "radio", "moon"};
// makeName picks from these with a literal modulus of 8, so that number and the count of entries
// here must stay equal.
const char* const EXTENSIONS[] = {".mp3", ".avi", ".mkv", ".flac", ".jpg", ".pdf", ".zip", ".txt"};
const size_t WORD_COUNT = sizeof(WORDS) / sizeof(WORDS[0]);

// A linear congruential step that returns the upper 24 bits of the new state; one seed always
// yields the same sequence, so every run builds the same names.
uint32_t nextRandom(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// Builds "word word - track N.ext", for example "blue river - track 5.mkv"; the track number makes
// each name unique, which the rare-name queries rely on.
std::string makeName(size_t i, uint32_t& state) {
    std::string name = WORDS[nextRandom(state) % WORD_COUNT];
    name += ' ';
    name += WORDS[nextRandom(state) % WORD_COUNT];
    name += " - track " + std::to_string(i);
    name += EXTENSIONS[nextRandom(state) % 8];
    return name;
}

// Derives every character of the text from i mixed per position, so the same i always gives the
// same value and the look-up queries can rebuild a file's TTH without storing it.
TTHValue tthFor(size_t i) {
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string text(TTHValue::TEXT_LENGTH, 'A');
    uint64_t value = i * 0x9E3779B97F4A7C15ull + 1;
    for (size_t k = 0; k < text.size(); ++k) {
        text[k] = ALPHABET[value % 32];
        value = value / 32 + (k + 1) * 0x2545F4914F6CDD1Dull;
    }
    return TTHValue(text);
}

struct Percentiles {
    double p50;
    double p99;
    double max;
};

// Takes the samples by value and sorts that copy, picking index q times (size - 1), truncated; for
// example, with 2000 samples p99 is element 1979. The vector must not be empty.
Percentiles percentiles(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
    return {at(0.50), at(0.99), micros.back()};
}

template <class Query>
Percentiles timeQueries(size_t count, Query query) {
    std::vector<double> micros;
    micros.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const Clock::time_point start = Clock::now();
        query(i);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return percentiles(micros);
}

// Builds a fresh root, folders and index for each size, so the 100,000 and 1,000,000 runs do not
// share any names.
void runSize(size_t names, size_t queries) {
    // One folder per thousand files under one root, as a real share would be.
    ShareItem root(Path("/share/", Path::TYPE_DIR), "Share");
    ShareIndex index;
    index.addItemToIndex(&root);
    uint32_t state = 42;
    ShareItem* folder = nullptr;
    const Clock::time_point buildStart = Clock::now();
    for (size_t i = 0; i < names; ++i) {
        // A new folder opens at every thousandth name (i = 0 makes folder0, i = 1000 makes
        // folder1), so folder is already set when the first file's path is taken from it.
        if (i % 1000 == 0) {
            folder = new ShareItem(Path("/share/folder" + std::to_string(i / 1000) + "/", Path::TYPE_DIR),
                                   std::string());
            root.AddChild(folder);
            index.addItemToIndex(folder);
        }
        const std::string name = makeName(i, state);
        Path path = folder->path();
        path.appendFileName(name);
        auto* file = new ShareItem(path, std::string());
        // Sizes 1000 + i, so every file gets a different size.
        file->setSize(1000 + i);
        file->setTTH(tthFor(i));
        folder->AddChild(file);
        index.addItemToIndex(file);
    }
    const double buildSeconds = std::chrono::duration<double>(Clock::now() - buildStart).count();

    // Hits from every kind are added together and printed, so each query's result is used.
    size_t hits = 0;
    const Percentiles common = timeQueries(queries, [&](size_t i) {
        hits += index.find(WORDS[i % WORD_COUNT], Search::TYPE_ANY).size();
    });
    const Percentiles rare = timeQueries(queries, [&](size_t i) {
        // Stepping by 7919 modulo names spreads track numbers over the whole range: i = 3 with
        // 100,000 names gives 23757, so the pattern is "track$23757.".
        hits += index.find("track$" + std::to_string((i * 7919) % names) + ".", Search::TYPE_ANY).size();
    });
    const Percentiles none = timeQueries(queries, [&](size_t i) {
        // A different number in each query gives a different pattern every time, and none of them
        // matches any name.
        hits += index.find("no such name " + std::to_string(i), Search::TYPE_ANY).size();
    });
    const Percentiles typed = timeQueries(queries, [&](size_t i) {
        // Uses the same words as the common queries, but restricted to TYPE_VIDEO.
        hits += index.find(WORDS[i % WORD_COUNT], Search::TYPE_VIDEO).size();
    });
    const Percentiles tth = timeQueries(queries, [&](size_t i) {
        ShareIndex::ShareInfo info;
        // Steps by 104729 modulo names to pick a shared file, rebuilds its TTH with tthFor, and
        // counts a hit only when get finds it.
        hits += index.get(tthFor((i * 104729) % names), info) ? 1 : 0;
    });

    std::printf("%zu names (index built in %.2f s), %zu queries per kind, %zu hits:\n", names, buildSeconds,
                queries, hits);
    auto print = [](const char* kind, const Percentiles& p) {
        std::printf("  %-28s p50 %9.1f us   p99 %9.1f us   max %9.1f us\n", kind, p.p50, p.p99, p.max);
    };
    print("common word (any type)", common);
    print("common word (video only)", typed);
    print("rare name", rare);
    print("no match (full scan)", none);
    print("TTH look-up", tth);
}

} // namespace

int main(int argc, char** argv) {
    const size_t queries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
    runSize(100000, queries);
    runSize(1000000, queries);
    return 0;
}
