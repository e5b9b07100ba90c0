#pragma once

#include <cstdlib>
#include <optional>
#include <string>

// Sets (or unsets) one environment variable for the lifetime of the object
// and restores the previous state afterwards, e.g. to point HOME at a TempDir.
// The environment is process-wide: only use it where no other thread of the
// test reads that variable at the same time.
class ScopedEnv {
public:
    ScopedEnv(std::string aName, const std::optional<std::string>& aValue) : name(std::move(aName)) {
        if (const char* old = std::getenv(name.c_str()))
            previous = old;
        apply(aValue);
    }
    ScopedEnv(std::string aName, const char* aValue)
        : ScopedEnv(std::move(aName), aValue ? std::optional<std::string>(aValue) : std::nullopt) {}

    ~ScopedEnv() { apply(previous); }

    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    std::string name;
    std::optional<std::string> previous;
};
