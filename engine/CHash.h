#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include <sparsehash/dense_hash_map>

// hash: h = h * 5 + byte, over the bytes taken as signed 8-bit values,
// wrapping in 64 bits.
struct hashStr {
    size_t operator()(const char* name) const {
        uint64_t h = 0;
        if (name) {
            for (const char* p = name; *p; ++p)
                h = h * 5 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*p)));
        }
        return static_cast<size_t>(h);
    }
};

// The null pointer is the deleted-bucket key, so it only equals itself.
struct eqStr {
    bool operator()(const char* a, const char* b) const {
        return a == b || (a && b && std::strcmp(a, b) == 0);
    }
};

// A table keyed by name. The table owns its keys: every stored key is a
// private copy of the name, released when its entry is deleted and when the
// table is cleared or destroyed. Values are stored by value (objects behind
// pointer values are not owned).
//
// The empty name is reserved (it marks empty buckets) and is never stored.
// Deleting entries never moves others, so Del(it) followed by ++it walks
// on correctly; only adding may rearrange the table.
//
// Not locked: used by the thread owning its holder.
template <class T>
class CHash : private google::dense_hash_map<const char*, T, hashStr, eqStr> {
    using Base = google::dense_hash_map<const char*, T, hashStr, eqStr>;

public:
    using typename Base::const_iterator;
    using typename Base::iterator;
    using typename Base::key_type;
    using typename Base::mapped_type;
    using typename Base::size_type;
    using typename Base::value_type;

    using Base::begin;
    using Base::empty;
    using Base::end;
    using Base::size;

    CHash() : defaultValue() {
        Base::set_empty_key("");
        Base::set_deleted_key(nullptr);
    }

    virtual ~CHash() { clear(); }

    CHash(const CHash&) = delete;
    CHash& operator=(const CHash&) = delete;

    void Add(const char* name, const T& value) {
        if (isReserved(name))
            return;
        iterator it = Base::find(name);
        if (it != end())
            it->second = value;
        else
            Base::insert(value_type(copyName(name), value));
    }
    void Add(const std::string& name, const T& value) { Add(name.c_str(), value); }

    // An absent name is first added with the default value. The empty name
    // cannot be stored: it yields a scratch value that the table never reads.
    T& operator[](const char* name) {
        if (isReserved(name)) {
            scratch = defaultValue;
            return scratch;
        }
        iterator it = Base::find(name);
        if (it == end())
            it = Base::insert(value_type(copyName(name), defaultValue)).first;
        return it->second;
    }
    T& operator[](const std::string& name) { return (*this)[name.c_str()]; }

    iterator find(const char* name) { return isReserved(name) ? end() : Base::find(name); }
    const_iterator find(const char* name) const { return isReserved(name) ? end() : Base::find(name); }
    iterator find(const std::string& name) { return find(name.c_str()); }
    const_iterator find(const std::string& name) const { return find(name.c_str()); }

    void Del(iterator it) {
        if (it == end())
            return;
        const char* key = it->first;
        Base::erase(it);
        delete[] key;
    }
    void Del(const char* name) { Del(find(name)); }
    void Del(const std::string& name) { Del(name.c_str()); }

    void clear() {
        for (iterator it = begin(); it != end(); ++it)
            delete[] it->first;
        Base::clear();
    }

private:
    static bool isReserved(const char* name) { return !name || !*name; }

    static const char* copyName(const char* name) {
        const size_t length = std::strlen(name) + 1;
        char* copy = new char[length];
        std::memcpy(copy, name, length);
        return copy;
    }

    T defaultValue;
    T scratch{};
};
