#include "TigerTreeAccumulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Path.h"
#include "share/ShareTestSupport.h"
#include "support/TempDir.h"

namespace {

using sharetest::pseudoRandomBytes;

const uint64_t KiB = 1024;
const uint64_t MiB = 1024 * KiB;

struct Range {
    uint64_t offset;
    uint64_t length;
};

// The whole-file check's answer for the same bytes.
TTHValue wholeFileRoot(const TempDir& aDir, const std::string& aBytes) {
    const std::string path = aDir.path() + "whole";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(aBytes.data(), static_cast<std::streamsize>(aBytes.size()));
    out.close();
    return TTHValue::calculate(Path(path, Path::TYPE_FILE));
}

const uint8_t* at(const std::string& aBytes, uint64_t aOffset) {
    return reinterpret_cast<const uint8_t*>(aBytes.data()) + aOffset;
}

// Cuts [0, size) into pieces of 1 to aLargest bytes.
std::vector<Range> randomPieces(uint64_t aSize, uint64_t aLargest, std::mt19937& aRandom) {
    std::vector<Range> pieces;
    for (uint64_t offset = 0; offset < aSize;) {
        const uint64_t length = std::min<uint64_t>(aSize - offset, 1 + aRandom() % aLargest);
        pieces.push_back({offset, length});
        offset += length;
    }
    return pieces;
}

std::vector<Range> fixedPieces(uint64_t aSize, uint64_t aLength) {
    std::vector<Range> pieces;
    for (uint64_t offset = 0; offset < aSize; offset += aLength)
        pieces.push_back({offset, std::min(aLength, aSize - offset)});
    return pieces;
}

// As the engine feeds it: each piece hashed into a part of its own, in
// up to three jobs of its own ranges, the parts merged into the file's.
TTHValue rootThroughParts(const std::string& aBytes, const std::vector<Range>& aPieces) {
    TigerTreeAccumulator file(aBytes.size());
    for (const Range& piece : aPieces) {
        TigerTreeAccumulator part(aBytes.size());
        const uint64_t third = piece.length / 3;
        for (const Range& job : {Range{piece.offset, third}, Range{piece.offset + third, third},
                                 Range{piece.offset + 2 * third, piece.length - 2 * third}}) {
            TigerTreeAccumulator jobPart(aBytes.size());
            jobPart.add(job.offset, at(aBytes, job.offset), job.length);
            part.merge(jobPart);
        }
        EXPECT_EQ(piece.length, part.coveredBytes());
        file.merge(part);
    }
    return file.root();
}

TTHValue rootThroughAdds(const std::string& aBytes, const std::vector<Range>& aPieces) {
    TigerTreeAccumulator file(aBytes.size());
    for (const Range& piece : aPieces)
        file.add(piece.offset, at(aBytes, piece.offset), piece.length);
    return file.root();
}

// Every way of cutting and ordering the bytes gives the root that hashing
// the whole file gives: edge sizes around a leaf, leaf counts that are no
// power of two, pieces unaligned to leaves and to runs, out of order.
TEST(TigerTreeAccumulator, EveryLayoutGivesTheWholeFilesRoot) {
    TempDir dir;
    std::mt19937 random(1234);
    const uint64_t sizes[] = {0,        1,           1023,          1024,    1025,
                              2047,     2048,        3 * KiB + 7,   5 * KiB, 63 * KiB + 1,
                              64 * KiB, 129 * KiB,   MiB + 333,     5 * MiB + 4097};
    for (uint64_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string bytes = pseudoRandomBytes(size, static_cast<uint32_t>(size) + 7);
        const TTHValue expected = wholeFileRoot(dir, bytes);
        ASSERT_TRUE(expected.Valid());

        struct Layout {
            std::string name;
            std::vector<Range> pieces;
        };
        std::vector<Layout> layouts = {
            {"whole", fixedPieces(size, std::max<uint64_t>(size, 1))},
            {"1000-byte pieces", fixedPieces(size, 1000)},
            {"leaf-sized pieces", fixedPieces(size, KiB)},
            {"random pieces up to 3 KiB", randomPieces(size, 3 * KiB, random)},
            {"random pieces up to 700 KiB", randomPieces(size, 700 * KiB, random)},
        };
        if (size <= 4 * KiB)
            layouts.push_back({"single bytes", fixedPieces(size, 1)});
        const size_t inOrder = layouts.size();
        for (size_t i = 0; i < inOrder; ++i) {
            Layout shuffled{layouts[i].name + ", shuffled", layouts[i].pieces};
            std::shuffle(shuffled.pieces.begin(), shuffled.pieces.end(), random);
            layouts.push_back(shuffled);
            Layout reversed{layouts[i].name + ", reversed", layouts[i].pieces};
            std::reverse(reversed.pieces.begin(), reversed.pieces.end());
            layouts.push_back(reversed);
        }
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(layout.name);
            EXPECT_EQ(expected, rootThroughAdds(bytes, layout.pieces));
            EXPECT_EQ(expected, rootThroughParts(bytes, layout.pieces));
        }
    }
}

// A piece given back is never merged: its part is dropped, the piece is
// fetched again into a new part, and the root is the right one. A piece
// whose bytes are wrong makes another root, wherever the wrong byte is.
TEST(TigerTreeAccumulator, PiecesGivenBackAreHashedAgainAndAWrongByteIsSeen) {
    TempDir dir;
    std::mt19937 random(99);
    const uint64_t size = 2 * MiB + 517;
    const std::string bytes = pseudoRandomBytes(size, 5);
    const TTHValue expected = wholeFileRoot(dir, bytes);
    std::vector<Range> pieces = randomPieces(size, 200 * KiB, random);
    std::shuffle(pieces.begin(), pieces.end(), random);

    TigerTreeAccumulator file(size);
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Range& piece = pieces[i];
        if (i % 3 == 0) {
            // Half of it arrived, then its write failed: the part goes.
            TigerTreeAccumulator givenBack(size);
            givenBack.add(piece.offset, at(bytes, piece.offset), piece.length / 2);
        }
        TigerTreeAccumulator part(size);
        part.add(piece.offset, at(bytes, piece.offset), piece.length);
        file.merge(part);
        EXPECT_EQ(i + 1 == pieces.size(), file.complete());
    }
    EXPECT_EQ(expected, file.root());

    const uint64_t wrongAt[] = {0, 1023, 1024, size / 2, size - 1};
    for (uint64_t offset : wrongAt) {
        std::string corrupt = bytes;
        corrupt[offset] = static_cast<char>(corrupt[offset] ^ 0x20);
        const TTHValue root = rootThroughParts(corrupt, pieces);
        EXPECT_TRUE(root.Valid()) << offset;
        EXPECT_NE(expected, root) << "wrong byte at " << offset;
    }
}

// Anything that is not every byte exactly once gives no root: the caller
// then hashes the file whole.
TEST(TigerTreeAccumulator, MissingTwiceOrOutsideBytesGiveNoRoot) {
    const uint64_t size = 10 * KiB + 10;
    const std::string bytes = pseudoRandomBytes(size, 3);
    struct Case {
        const char* name;
        std::vector<Range> pieces;
        bool spoiled;
    };
    const Case cases[] = {
        {"a byte missing in a leaf", {{0, 5000}, {5001, size - 5001}}, false},
        {"a leaf missing", {{0, 4 * KiB}, {5 * KiB, size - 5 * KiB}}, false},
        {"the last byte missing", {{0, size - 1}}, false},
        {"one byte twice, inside a leaf", {{0, 5001}, {5000, size - 5000}}, true},
        {"a whole leaf twice", {{0, size}, {2 * KiB, KiB}}, true},
        {"a run inside a bigger run", {{0, 8 * KiB}, {4 * KiB, 2 * KiB}, {8 * KiB, size - 8 * KiB}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TigerTreeAccumulator file(size);
        for (const Range& piece : c.pieces) {
            TigerTreeAccumulator part(size);
            part.add(piece.offset, at(bytes, piece.offset), piece.length);
            file.merge(part);
        }
        EXPECT_EQ(c.spoiled, file.spoiled());
        EXPECT_FALSE(file.complete());
        EXPECT_FALSE(file.root().Valid());
    }

    TigerTreeAccumulator past(size);
    past.add(size - 10, at(bytes, 0), 11);
    EXPECT_TRUE(past.spoiled());
    TigerTreeAccumulator otherFile(size + 1);
    otherFile.add(0, at(bytes, 0), 1);
    TigerTreeAccumulator file(size);
    file.merge(otherFile);
    EXPECT_TRUE(file.spoiled());
    file.add(0, at(bytes, 0), size);
    EXPECT_FALSE(file.root().Valid());
}

// What is held grows with the gaps between the ranges that came, not with
// the file: a file coming in order in unaligned pieces holds a few runs
// and at most one partial leaf; pieces far apart hold a few runs each.
TEST(TigerTreeAccumulator, HeldMemoryFollowsTheGapsNotTheSize) {
    const uint64_t size = 16 * MiB + 100;
    const std::string bytes = pseudoRandomBytes(size, 11);
    TigerTreeAccumulator inOrder(size);
    size_t mostHeld = 0;
    for (const Range& piece : fixedPieces(size, 100 * KiB + 1)) {
        TigerTreeAccumulator part(size);
        part.add(piece.offset, at(bytes, piece.offset), piece.length);
        inOrder.merge(part);
        mostHeld = std::max(mostHeld, inOrder.heldBytes());
    }
    EXPECT_TRUE(inOrder.complete());
    EXPECT_LT(mostHeld, 8 * KiB);

    // Every other MiB: 8 gaps.
    TigerTreeAccumulator gappy(size);
    for (uint64_t offset = 0; offset < 16 * MiB; offset += 2 * MiB)
        gappy.add(offset + 7, at(bytes, offset + 7), MiB);
    EXPECT_LT(gappy.heldBytes(), 8 * (2 * KiB + 2 * 24 * 100));
}

} // namespace
