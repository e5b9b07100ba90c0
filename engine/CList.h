#pragma once

#include <sparsehash/dense_hash_map>

struct hashAddr {
    size_t operator()(unsigned long address) const { return static_cast<size_t>(address); }
};

struct eqAddr {
    bool operator()(unsigned long a, unsigned long b) const { return a == b; }
};

// A set of object pointers (not owned), keyed by address. Iteration yields
// (address, pointer) pairs in the table's internal order.
//
// 0xBAD marks empty buckets and 0 deleted ones, so the null pointer is never
// added. Deleting never moves other entries: Del during iteration is safe.
// Not locked: used by the thread owning its holder.
template <class T>
class CList : private google::dense_hash_map<unsigned long, T*, hashAddr, eqAddr> {
    using Base = google::dense_hash_map<unsigned long, T*, hashAddr, eqAddr>;

public:
    using typename Base::const_iterator;
    using typename Base::iterator;
    using typename Base::size_type;
    using typename Base::value_type;

    using Base::begin;
    using Base::empty;
    using Base::end;
    using Base::size;

    CList() {
        Base::set_empty_key(emptyKey);
        Base::set_deleted_key(deletedKey);
    }

    virtual ~CList() = default;

    void Add(T* object) {
        if (!isReserved(object))
            Base::insert(value_type(key(object), object));
    }

    void Del(T* object) {
        if (!isReserved(object))
            Base::erase(key(object));
    }

    T* Get(T* object) const {
        if (isReserved(object))
            return nullptr;
        const_iterator it = Base::find(key(object));
        return it == end() ? nullptr : it->second;
    }

private:
    static constexpr unsigned long emptyKey = 0xBAD;
    static constexpr unsigned long deletedKey = 0;

    static unsigned long key(const T* object) { return reinterpret_cast<unsigned long>(object); }
    static bool isReserved(const T* object) {
        const unsigned long k = key(object);
        return k == emptyKey || k == deletedKey;
    }
};
