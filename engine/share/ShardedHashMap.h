#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

// A hash table kept as a fixed number of smaller tables, each key going to
// the one its hash picks. A single table grows by rehashing every entry at
// once, which for a large share means milliseconds under the share's lock,
// and the loop thread's searches wait behind it; here each growth rehashes
// one part only, so no single insert costs more than a part's worth.
// Look-ups cost what a single table's do.
//
// Not locked: used by the thread owning its holder.
template <class Key, class Value, class Hash = std::hash<Key>>
class ShardedHashMap {
public:
    static constexpr size_t PARTS = 256;

    // Null when absent.
    Value* find(const Key& key) {
        Part& table = parts[partIndex(key)];
        auto it = table.find(key);
        return it == table.end() ? nullptr : &it->second;
    }
    const Value* find(const Key& key) const {
        const Part& table = parts[partIndex(key)];
        auto it = table.find(key);
        return it == table.end() ? nullptr : &it->second;
    }
    bool contains(const Key& key) const { return find(key) != nullptr; }

    // An absent key is first added with a value-initialised Value.
    Value& operator[](const Key& key) {
        Part& table = parts[partIndex(key)];
        const size_t before = table.size();
        Value& value = table[key];
        entries += table.size() - before;
        return value;
    }

    bool erase(const Key& key) {
        if (parts[partIndex(key)].erase(key) == 0)
            return false;
        --entries;
        return true;
    }

    void clear() {
        for (auto& table : parts)
            table.clear();
        entries = 0;
    }

    size_t size() const { return entries; }

private:
    typedef std::unordered_map<Key, Value, Hash> Part;

    // The tables' own bucket choice uses the hash modulo their size; the
    // part is taken from the high bits of a mixed copy so that the two do
    // not correlate (pointer hashes are the address, with low bits zero).
    static size_t partIndex(const Key& key) {
        uint64_t h = static_cast<uint64_t>(Hash()(key));
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
        return static_cast<size_t>(h >> 56) % PARTS;
    }

    std::array<Part, PARTS> parts;
    size_t entries = 0;
};
