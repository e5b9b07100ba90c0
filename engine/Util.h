#pragma once

#include <cstdint>
#include <string>

// Class-wide helpers shared by the whole engine: the configuration and
// download-state folders, the random numbers, case-insensitive comparison
// of UTF-8 text and system error texts.
//
// initialize() runs on the start-up thread when an engine object is built,
// before any other thread exists; the folder texts are only read afterwards.
// rand() keeps unguarded state: it is used by the start-up thread before the
// loop thread starts, and by the loop thread afterwards.
class Util {
public:
    static const std::string emptyString;

    // Initialises Text, seeds the generator with the time in seconds and
    // sets the folders: $HOME/.config/talvorn/ (not created here), or, with
    // HOME empty or unset, a private folder under /tmp (see fallbackConfigPath).
    static void initialize();

    static const std::string& getConfigPath() { return configPath; }
    static const std::string& getDataPath() { return configPath; }
    static const std::string& getIncompletePath() { return incompletePath; }

    // Without HOME the configuration would land in a shared temp folder,
    // where another user could plant a symbolic link or a folder of their
    // own. Returns "<tmpRoot>talvorn/" when that is (or now is made) a real
    // folder of ours with mode 0700; else "<tmpRoot>talvorn-<uid>/" under
    // the same checks; else a fresh mkdtemp folder. Throws Exception when
    // none can be made. tmpRoot ends with "/".
    static std::string fallbackConfigPath(const std::string& tmpRoot = "/tmp/");

    // Mersenne Twister MT19937 in its 1998 reference form, including its
    // seeding (each state word 69069 times the previous); unseeded, it seeds
    // itself with 4357 on first use.
    static void seed(uint32_t value);
    static uint32_t rand();
    // rand() modulo n; 0 when n is 0.
    static uint32_t rand(uint32_t n);

    // Case-insensitive comparison of UTF-8 texts: 0 when equal, negative
    // when a sorts first. Bytes that are not valid UTF-8 compare as bytes.
    static int stricmp(const char* a, const char* b);
    static int stricmp(const std::string& a, const std::string& b) { return stricmp(a.c_str(), b.c_str()); }

    // Fills the buffer from the operating system's random source, for
    // secrets and identifiers others must not guess (the seeded generator
    // above is guessable). Throws Exception when the source cannot be read.
    static void fillRandom(void* buffer, size_t length);

    static std::string translateError(int error);

private:
    static std::string configPath;
    static std::string incompletePath;
};
