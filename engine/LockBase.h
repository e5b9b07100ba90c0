#pragma once

// Holds a lock for the lifetime of the object: `LockBase<CriticalSection> l(cs);`
// at the top of every guarded operation.
template <class T>
class LockBase {
public:
    explicit LockBase(T& aSection) : section(aSection) { section.enter(); }
    ~LockBase() { section.leave(); }

    LockBase(const LockBase&) = delete;
    LockBase& operator=(const LockBase&) = delete;

private:
    T& section;
};
