#pragma once

#include <cstddef>
#include <memory>

// One heap array of a fixed number of elements, freed with its owner; used
// for transfer buffers too large for the stack.
template <class T>
class AutoArray {
public:
    explicit AutoArray(size_t aSize) : data(new T[aSize]), count(aSize) {}

    AutoArray(const AutoArray&) = delete;
    AutoArray& operator=(const AutoArray&) = delete;

    T* get() { return data.get(); }
    const T* get() const { return data.get(); }
    operator T*() { return data.get(); }
    operator const T*() const { return data.get(); }
    size_t size() const { return count; }

private:
    std::unique_ptr<T[]> data;
    size_t count;
};
