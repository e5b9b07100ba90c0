#pragma once

// Gives a manager class T (deriving from Singleton<T> as its first base) one
// lazily created instance.
//
// Not locked: each singleton is first created on one thread before any other
// thread uses it (the engine's start-up order guarantees this).
template <class T>
class Singleton {
public:
    virtual ~Singleton() = default;

    static T* instance() {
        if (!_instance)
            _instance = new T();
        return _instance;
    }

    static bool hasInstance() { return _instance != nullptr; }

    static void deleteInstance() {
        delete _instance;
        _instance = nullptr;
    }

protected:
    Singleton() = default;
    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

private:
    static inline T* _instance = nullptr;
};
