/*
 * Checks BZFilter, the bzip2 compressor run through FilteredOutputStream, against the bzip2
 * command line and libbz2's decompressor. It also checks FilteredOutputStream's flush rules and
 * StringOutputStream's appending. compressInPieces feeds input to the stream in chunks of given
 * sizes and then flushes. bzip2CommandLine runs /bin/bzip2 -9 on the same bytes, and decompress
 * undoes either output with BZ2_bzBuffToBuffDecompress.
 */
#include "BZUtils.h"

#include <gtest/gtest.h>

#include <bzlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Exception.h"
#include "FilteredOutputStream.h"
#include "StringOutputStream.h"
#include "support/TempDir.h"

namespace {

typedef FilteredOutputStream<BZFilter, false> BZStream;

// Counts the target's flushes so that the pass-through is visible.
class CountingStringStream : public StringOutputStream {
public:
    explicit CountingStringStream(std::string& aOut) : StringOutputStream(aOut) {}
    // Returns 0 without touching the string, since nothing is buffered; only the count matters to
    // the test.
    size_t flush() override {
        ++flushes;
        return 0;
    }
    int flushes = 0;
};

// Each piece is capped at what is left, so zero or oversized pieces are allowed, and the rest goes
// in one final write. The sums of write and flush results must equal out's length, so these calls
// report bytes delivered to the target, not bytes taken in.
std::string compressInPieces(const std::string& aInput, const std::vector<size_t>& aPieces) {
    std::string out;
    StringOutputStream target(out);
    BZStream bz(&target);
    size_t pos = 0;
    size_t reported = 0;
    for (size_t piece : aPieces) {
        const size_t len = std::min(piece, aInput.size() - pos);
        reported += bz.write(aInput.data() + pos, len);
        pos += len;
    }
    reported += bz.write(aInput.data() + pos, aInput.size() - pos);
    reported += bz.flush();
    EXPECT_EQ(reported, out.size());
    EXPECT_TRUE(bz.eof());
    return out;
}

std::string bzip2CommandLine(const std::string& aInput) {
    TempDir dir;
    const std::string inName = dir.path() + "input";
    // The temporary ofstream is destroyed, and so flushed and closed, at the end of this
    // statement, before bzip2 reads the file.
    std::ofstream(inName, std::ios::binary).write(aInput.data(), aInput.size());

    std::string out;
    FILE* p = ::popen(("/bin/bzip2 -9 -c '" + inName + "'").c_str(), "r");
    if (!p)
        return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    return out;
}

std::string decompress(const std::string& aCompressed, size_t aExpectedSize) {
    // One spare byte, so output longer than expected shows up either as BZ_OUTBUFF_FULL or as a
    // longer string; on error the result is emptied.
    std::string out(aExpectedSize + 1, '\0');
    unsigned int outLen = static_cast<unsigned int>(out.size());
    // A copy, because the decompress call takes a non-const char pointer.
    std::string in = aCompressed;
    const int ret = BZ2_bzBuffToBuffDecompress(&out[0], &outLen, &in[0],
                                               static_cast<unsigned int>(in.size()), 0, 0);
    EXPECT_EQ(ret, BZ_OK);
    out.resize(ret == BZ_OK ? outLen : 0);
    return out;
}

// About 2 MB of text-like data with some noise: several 900 k blocks and
// runs that compress well as well as stretches that do not.
std::string generatedInput() {
    // A fixed seed gives the same data on every run. About one step in five adds a random byte;
    // the others add one of the seven words.
    std::mt19937 rng(12345);
    static const char* const words[] = {"share ", "hub ", "velmo ", "download ",
                                        "tth ",   "\r\n", "<File/>"};
    std::string s;
    s.reserve(2 * 1024 * 1024 + 64);
    while (s.size() < 2 * 1024 * 1024) {
        if (rng() % 5 == 0)
            s += static_cast<char>(rng() & 0xFF);
        else
            s += words[rng() % 7];
    }
    return s;
}

} // namespace

TEST(BZFilter, OutputIsByteIdenticalToBzip2Minus9) {
    const std::string small =
        "The quick brown fox jumps over the lazy dog.\nThe quick brown fox again.\n";
    const std::string big = generatedInput();
    struct Case {
        const char* what;
        const std::string& input;
        std::vector<size_t> pieces;
    };
    const std::string empty;
    // In the 2 MB case, the pieces sum to 1+7+65536+100003+900000+3 = 1,065,550 bytes. The
    // remaining 1,031,602 bytes or so go in the final write.
    const std::vector<Case> cases = {
        {"empty", empty, {}},
        {"small at once", small, {}},
        {"small in pieces", small, {1, 0, 5, 17}},
        {"2 MB in pieces", big, {1, 7, 65536, 100003, 900000, 3}},
    };
    for (const Case& c : cases) {
        const std::string ours = compressInPieces(c.input, c.pieces);
        EXPECT_TRUE(ours == bzip2CommandLine(c.input)) << c.what;
        EXPECT_TRUE(decompress(ours, c.input.size()) == c.input) << c.what;
    }
}

TEST(BZFilter, StepReportsConsumedAndProducedBytes) {
    BZFilter filter;
    char out[4096];
    const std::string text(1000, 'x');

    // Both lengths are in-out: capacities go in, and bytes consumed and produced come back. The
    // return value says whether more output may follow.
    size_t inLen = text.size();
    size_t outLen = 0;
    EXPECT_FALSE(filter(text.data(), inLen, out, outLen)) << "no output room: nothing happens";
    EXPECT_EQ(inLen, text.size());

    outLen = sizeof(out);
    EXPECT_TRUE(filter(text.data(), inLen, out, outLen));
    EXPECT_EQ(inLen, text.size());
    EXPECT_EQ(outLen, 0u) << "bzip2 holds data back until its block is finished";

    std::string compressed;
    bool more = true;
    while (more) {
        inLen = 0;
        outLen = 16; // tiny buffer: the end of the stream takes several steps
        // A null input of length 0 asks the filter to finish the stream; it returns false once the
        // last bytes are out.
        more = filter(nullptr, inLen, out, outLen);
        compressed.append(out, outLen);
    }
    EXPECT_EQ(decompress(compressed, text.size()), text);
}

// After the first flush, eof() is true. A second flush writes nothing and does not reach the
// target, and a write throws Exception.
TEST(FilteredOutputStream, FlushOnceThenRefusesWrites) {
    std::string out;
    CountingStringStream target(out);
    BZStream bz(&target);
    bz.write(std::string("abc"));
    EXPECT_FALSE(bz.eof());
    EXPECT_GT(bz.flush(), 0u);
    EXPECT_EQ(target.flushes, 1);
    EXPECT_TRUE(bz.eof());
    const std::string afterFirstFlush = out;

    EXPECT_EQ(bz.flush(), 0u);
    EXPECT_EQ(target.flushes, 1);
    EXPECT_EQ(out, afterFirstFlush);
    try {
        bz.write("x", 1);
        FAIL() << "write after flush must throw";
    } catch (const Exception& e) {
        EXPECT_EQ(e.what(), "No filtered writes after flush");
    }
    // The single flush produced a complete bzip2 stream of "abc".
    EXPECT_EQ(decompress(out, 3), "abc");
}

TEST(StringOutputStream, AppendsToTheCallersString) {
    std::string s = ">";
    StringOutputStream out(s);
    EXPECT_EQ(out.write("a", 1), 1u);
    EXPECT_EQ(out.write(std::string("b")), 1u);
    EXPECT_EQ(out.flush(), 0u);
    EXPECT_EQ(s, ">ab");
}
