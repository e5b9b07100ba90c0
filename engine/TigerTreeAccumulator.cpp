#include "TigerTreeAccumulator.h"

#include <rhash.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>

namespace {

typedef TigerTreeAccumulator::Hash Hash;

// One Tiger context per thread, reset for every leaf and node: making one
// costs an allocation, which would be paid per KiB otherwise.
class TigerContext {
public:
    TigerContext() {
        TTHValue::initializeHashLibrary();
        context = rhash_init(RHASH_TIGER);
    }
    ~TigerContext() {
        if (context)
            rhash_free(context);
    }
    TigerContext(const TigerContext&) = delete;
    TigerContext& operator=(const TigerContext&) = delete;

    // The tree's hashes are Tiger over a marker byte (0 for a leaf, 1 for
    // an inner node) and the data. False when rhash fails.
    bool hash(uint8_t aMarker, const uint8_t* aData, size_t aLength, Hash& aOut) {
        if (!context)
            return false;
        rhash_reset(context);
        return rhash_update(context, &aMarker, 1) == 0 &&
               (aLength == 0 || rhash_update(context, aData, aLength) == 0) &&
               rhash_final(context, aOut.data()) == 0;
    }

private:
    rhash context = nullptr;
};

TigerContext& tiger() {
    thread_local TigerContext context;
    return context;
}

bool leafHash(const uint8_t* aData, size_t aLength, Hash& aOut) {
    return tiger().hash(0, aData, aLength, aOut);
}

bool nodeHash(const Hash& aLeft, const Hash& aRight, Hash& aOut) {
    uint8_t both[2 * TigerTreeAccumulator::HASH_SIZE];
    std::memcpy(both, aLeft.data(), aLeft.size());
    std::memcpy(both + aLeft.size(), aRight.data(), aRight.size());
    return tiger().hash(1, both, sizeof(both), aOut);
}

uint64_t span(unsigned aLevel) {
    return uint64_t(1) << aLevel;
}

} // namespace

TigerTreeAccumulator::TigerTreeAccumulator(uint64_t aFileSize)
    : size(aFileSize), leafCount(aFileSize == 0 ? 1 : (aFileSize + LEAF_SIZE - 1) / LEAF_SIZE) {
    // An empty file's tree is its one empty leaf: nothing is to come.
    if (size == 0) {
        Hash empty;
        if (leafHash(nullptr, 0, empty))
            nodes.emplace(0, Node{0, empty});
        else
            isSpoiled = true;
    }
}

uint64_t TigerTreeAccumulator::leafLength(uint64_t aLeaf) const {
    return std::min<uint64_t>(LEAF_SIZE, size - aLeaf * LEAF_SIZE);
}

void TigerTreeAccumulator::spoil() {
    isSpoiled = true;
    nodes.clear();
    partials.clear();
}

void TigerTreeAccumulator::add(uint64_t aOffset, const uint8_t* aData, size_t aLength) {
    if (isSpoiled || aLength == 0)
        return;
    if (aOffset > size || aLength > size - aOffset) {
        spoil();
        return;
    }
    covered += aLength;
    uint64_t at = aOffset;
    const uint64_t end = aOffset + aLength;
    // A head that starts inside a leaf, or ends before its end.
    const uint64_t firstLeaf = at / LEAF_SIZE;
    const uint64_t firstLeafEnd = firstLeaf * LEAF_SIZE + leafLength(firstLeaf);
    if (at % LEAF_SIZE != 0 || end < firstLeafEnd) {
        const uint64_t stop = std::min(end, firstLeafEnd);
        addPartial(firstLeaf, static_cast<uint32_t>(at % LEAF_SIZE), aData,
                   static_cast<uint32_t>(stop - at));
        aData += stop - at;
        at = stop;
    }
    if (at == end || isSpoiled)
        return;
    // Whole leaves, then a tail that ends inside a leaf.
    const uint64_t wholeEnd = end == size ? leafCount : end / LEAF_SIZE;
    const uint64_t wholeFirst = at / LEAF_SIZE;
    if (wholeEnd > wholeFirst) {
        addWholeLeaves(wholeFirst, wholeEnd, aData);
        const uint64_t wholeBytes = std::min(size, wholeEnd * LEAF_SIZE) - at;
        aData += wholeBytes;
        at += wholeBytes;
    }
    if (at < end && !isSpoiled)
        addPartial(at / LEAF_SIZE, 0, aData, static_cast<uint32_t>(end - at));
}

// Folds the leaves as they are hashed: a run waits on the stack until the
// run beside it has grown to its size, then both become their parent.
void TigerTreeAccumulator::addWholeLeaves(uint64_t aFirstLeaf, uint64_t aEndLeaf,
                                          const uint8_t* aData) {
    std::vector<Run> stack;
    for (uint64_t leaf = aFirstLeaf; leaf < aEndLeaf; ++leaf) {
        const uint64_t length = leafLength(leaf);
        Run run{0, leaf, Hash()};
        if (!leafHash(aData, length, run.hash)) {
            spoil();
            return;
        }
        aData += length;
        while (!stack.empty()) {
            const Run& left = stack.back();
            // Only a left child of its parent pairs with the run after it.
            if (left.level != run.level || left.firstLeaf % span(run.level + 1) != 0)
                break;
            Run parent{run.level + 1, left.firstLeaf, Hash()};
            if (!nodeHash(left.hash, run.hash, parent.hash)) {
                spoil();
                return;
            }
            stack.pop_back();
            run = parent;
        }
        stack.push_back(run);
    }
    for (const Run& run : stack) {
        insertNode(run.level, run.firstLeaf, run.hash);
        if (isSpoiled)
            return;
    }
}

void TigerTreeAccumulator::addPartial(uint64_t aLeaf, uint32_t aFrom, const uint8_t* aData,
                                      uint32_t aLength) {
    const uint64_t length = leafLength(aLeaf);
    if (overlapsHeld(aLeaf, aLeaf + 1) && partials.count(aLeaf) == 0) {
        spoil();
        return;
    }
    PartialLeaf& partial = partials[aLeaf];
    if (partial.bytes.empty())
        partial.bytes.resize(static_cast<size_t>(length));
    for (const auto& range : partial.ranges) {
        if (aFrom < range.second && range.first < aFrom + aLength) {
            spoil();
            return;
        }
    }
    std::memcpy(partial.bytes.data() + aFrom, aData, aLength);
    partial.ranges.emplace_back(aFrom, aFrom + aLength);
    partial.filled += aLength;
    if (partial.filled < length)
        return;
    Hash hash;
    const bool hashed = leafHash(partial.bytes.data(), partial.bytes.size(), hash);
    partials.erase(aLeaf);
    if (!hashed) {
        spoil();
        return;
    }
    insertNode(0, aLeaf, hash);
}

bool TigerTreeAccumulator::overlapsHeld(uint64_t aFirstLeaf, uint64_t aEndLeaf) const {
    auto after = nodes.lower_bound(aFirstLeaf);
    if (after != nodes.end() && after->first < aEndLeaf)
        return true;
    if (after != nodes.begin()) {
        const auto before = std::prev(after);
        if (before->first + span(before->second.level) > aFirstLeaf)
            return true;
    }
    auto partial = partials.lower_bound(aFirstLeaf);
    return partial != partials.end() && partial->first < aEndLeaf;
}

void TigerTreeAccumulator::insertNode(unsigned aLevel, uint64_t aFirstLeaf, const Hash& aHash) {
    if (overlapsHeld(aFirstLeaf, aFirstLeaf + span(aLevel))) {
        spoil();
        return;
    }
    unsigned level = aLevel;
    uint64_t first = aFirstLeaf;
    Hash hash = aHash;
    for (;;) {
        const uint64_t parentFirst = first & ~(span(level + 1) - 1);
        // The last run of a file whose leaves are no power of two may have
        // no sibling: it is folded in only when the root is made.
        if (parentFirst + span(level + 1) > leafCount)
            break;
        const bool isLeft = parentFirst == first;
        const uint64_t siblingFirst = isLeft ? first + span(level) : parentFirst;
        auto sibling = nodes.find(siblingFirst);
        if (sibling == nodes.end() || sibling->second.level != level)
            break;
        Hash parent;
        const bool hashed = isLeft ? nodeHash(hash, sibling->second.hash, parent)
                                   : nodeHash(sibling->second.hash, hash, parent);
        nodes.erase(sibling);
        if (!hashed) {
            spoil();
            return;
        }
        hash = parent;
        first = parentFirst;
        ++level;
    }
    nodes.emplace(first, Node{level, hash});
}

void TigerTreeAccumulator::merge(const TigerTreeAccumulator& aPart) {
    if (isSpoiled)
        return;
    if (aPart.isSpoiled || aPart.size != size) {
        spoil();
        return;
    }
    covered += aPart.covered;
    for (const auto& node : aPart.nodes) {
        // An empty file's one leaf is in both from the start.
        if (size == 0)
            break;
        insertNode(node.second.level, node.first, node.second.hash);
        if (isSpoiled)
            return;
    }
    for (const auto& partial : aPart.partials) {
        for (const auto& range : partial.second.ranges) {
            addPartial(partial.first, range.first, partial.second.bytes.data() + range.first,
                       range.second - range.first);
            if (isSpoiled)
                return;
        }
    }
}

// What is held is the file's leaves split into runs of falling sizes (the
// binary digits of the leaf count): the tree pairs the last two, then that
// with the one before, and so on.
TTHValue TigerTreeAccumulator::root() const {
    if (!complete() || nodes.empty())
        return TTHValue();
    uint64_t expected = 0;
    for (const auto& node : nodes) {
        if (node.first != expected)
            return TTHValue();
        expected += span(node.second.level);
    }
    if (expected != leafCount)
        return TTHValue();
    auto it = nodes.rbegin();
    Hash root = it->second.hash;
    for (++it; it != nodes.rend(); ++it) {
        Hash parent;
        if (!nodeHash(it->second.hash, root, parent))
            return TTHValue();
        root = parent;
    }
    char text[TTHValue::TEXT_LENGTH + 1] = {};
    const size_t length =
        rhash_print_bytes(text, root.data(), root.size(), RHPR_BASE32 | RHPR_UPPERCASE);
    return length == TTHValue::TEXT_LENGTH ? TTHValue(std::string(text, length)) : TTHValue();
}

size_t TigerTreeAccumulator::heldBytes() const {
    // A map entry costs its value and about four words of the tree.
    const size_t entry = 4 * sizeof(void*);
    size_t bytes = nodes.size() * (sizeof(uint64_t) + sizeof(Node) + entry);
    for (const auto& partial : partials)
        bytes += sizeof(uint64_t) + sizeof(PartialLeaf) + entry + partial.second.bytes.capacity() +
                 partial.second.ranges.capacity() * sizeof(partial.second.ranges[0]);
    return bytes;
}
