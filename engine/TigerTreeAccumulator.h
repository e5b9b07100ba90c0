#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "TTHValue.h"

// The Tiger tree (1 KiB leaves, the tree TTHValue::calculate makes) of one
// file whose bytes arrive in pieces of any size, at any offset, in any
// order, keeping only what the root still needs: the roots of aligned runs
// of 2^k whole leaves, two sibling runs folded into their parent as soon as
// both are there, and the bytes of leaves of which only a part has come
// (a piece that starts or ends inside a leaf), until the rest of the leaf
// comes with a neighbouring piece. Held memory grows with the number of
// gaps between the ranges that arrived, not with the file's size.
//
// A part made for one range (a hash job's) is merged into the file's; the
// outcome is the same whichever way the bytes were split and in whatever
// order they came. Bytes that arrive twice, or past the file's end, spoil
// the accumulator for good: its root is then never given, and the file is
// to be hashed whole instead.
//
// Not thread-safe: one thread at a time. A part filled on another thread
// is handed over as any value is (a disk job's done brings it to the loop).
class TigerTreeAccumulator {
public:
    static constexpr uint64_t LEAF_SIZE = 1024;
    static constexpr size_t HASH_SIZE = 24;
    typedef std::array<uint8_t, HASH_SIZE> Hash;

    explicit TigerTreeAccumulator(uint64_t aFileSize);

    TigerTreeAccumulator(TigerTreeAccumulator&&) = default;
    TigerTreeAccumulator& operator=(TigerTreeAccumulator&&) = default;
    TigerTreeAccumulator(const TigerTreeAccumulator&) = delete;
    TigerTreeAccumulator& operator=(const TigerTreeAccumulator&) = delete;

    // The file's bytes [aOffset, aOffset + aLength): every whole leaf among
    // them is hashed now (the costly part).
    void add(uint64_t aOffset, const uint8_t* aData, size_t aLength);
    // Takes in what another accumulator of a file of the same size holds;
    // cheap next to hashing the bytes again: a few node hashes per run,
    // and a leaf hash where partial leaves meet.
    void merge(const TigerTreeAccumulator& aPart);
    // Gives up: the root will never be given (used when bytes were missed).
    void spoil();

    uint64_t fileSize() const { return size; }
    // Bytes taken in so far (counted once each while not spoiled).
    uint64_t coveredBytes() const { return covered; }
    bool spoiled() const { return isSpoiled; }
    // Every byte of the file has come, and never twice.
    bool complete() const { return !isSpoiled && covered == size && partials.empty(); }
    // The root of the whole file's tree; the invalid placeholder unless
    // complete.
    TTHValue root() const;
    // Bytes this object holds for the tree (nodes and partial leaves).
    size_t heldBytes() const;

private:
    struct Node {
        unsigned level; // covers 2^level leaves
        Hash hash;
    };
    struct PartialLeaf {
        std::vector<uint8_t> bytes; // the leaf's length
        // [from, to) within the leaf, as they came
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        uint32_t filled = 0;
    };
    // A run's root, while one range's leaves are folded (add).
    struct Run {
        unsigned level;
        uint64_t firstLeaf;
        Hash hash;
    };

    uint64_t leafLength(uint64_t aLeaf) const;
    void addWholeLeaves(uint64_t aFirstLeaf, uint64_t aEndLeaf, const uint8_t* aData);
    void addPartial(uint64_t aLeaf, uint32_t aFrom, const uint8_t* aData, uint32_t aLength);
    // A run of 2^aLevel leaves from aFirstLeaf (aligned to its size): folded
    // with its sibling while that is there.
    void insertNode(unsigned aLevel, uint64_t aFirstLeaf, const Hash& aHash);
    bool overlapsHeld(uint64_t aFirstLeaf, uint64_t aEndLeaf) const;

    uint64_t size;
    uint64_t leafCount;
    uint64_t covered = 0;
    bool isSpoiled = false;
    // By first leaf; never overlapping, no two siblings side by side.
    std::map<uint64_t, Node> nodes;
    std::map<uint64_t, PartialLeaf> partials;
};
