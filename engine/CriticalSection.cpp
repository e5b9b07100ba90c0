#include "CriticalSection.h"

// The pthread calls below can only fail on misuse (an uninitialised or
// foreign-owned mutex), which is a bug of ours, not an operating condition;
// their results are therefore not checked.

CriticalSection::CriticalSection() {
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attributes);
}

CriticalSection::~CriticalSection() {
    pthread_mutex_destroy(&mutex);
    pthread_mutexattr_destroy(&attributes);
}

void CriticalSection::enter() {
    pthread_mutex_lock(&mutex);
}

void CriticalSection::leave() {
    pthread_mutex_unlock(&mutex);
}
