#pragma once

#include <pthread.h>

// A recursive mutex: the engine's guarded operations call one another while
// holding the same section, so the owning thread may enter it again (and
// must leave it as often as it entered). Use it through LockBase.
class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();

    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void enter();
    void leave();

private:
    pthread_mutex_t mutex;
    pthread_mutexattr_t attributes;
};
