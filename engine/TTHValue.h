#pragma once

#include <atomic>
#include <cstddef>
#include <string>

class File;
class Path;

// The root of a file's Tiger tree hash, kept only as its 39-character base32
// text. Values are plain data and may be copied between threads.
class TTHValue {
public:
    // The placeholder: 39 'A', not valid.
    TTHValue();
    // Keeps the text unchanged (no case folding, no alphabet check) when it
    // has exactly 39 characters and is not the placeholder; otherwise the
    // value is the invalid placeholder.
    explicit TTHValue(const std::string& aBase32);
    TTHValue(const TTHValue& aOther) = default;
    TTHValue& operator=(const TTHValue& aOther) = default;
    virtual ~TTHValue();

    bool Valid() const { return valid; }
    const std::string& toBase32() const { return text; }

    // Comparisons look at the texts only, whatever the flags.
    bool operator==(const TTHValue& aOther) const { return text == aOther.text; }
    bool operator!=(const TTHValue& aOther) const { return text != aOther.text; }
    bool operator<(const TTHValue& aOther) const { return text < aOther.text; }

    // Hashes the regular file named by the path: its bytes up to the size
    // it had when opened (a file that grows meanwhile cannot keep the hash
    // going; one that shrinks fails). Refuses what is not a regular file and
    // files on the kernel's pseudo file systems without reading them. Blocks
    // the calling thread until done; keeps no shared state, so any thread
    // may call it. On failure writes one line to stderr and throws
    // TTHValueException.
    static TTHValue calculate(const Path& aPath);
    // The same, but looks at aStop between blocks of the file and, once it
    // is set, gives up within one block: throws TTHValueException without
    // the stderr line. A caller that owns the flag tells a stop from a
    // failure by it.
    static TTHValue calculate(const Path& aPath, const std::atomic<bool>& aStop);
    // The same for a file the caller opened (and may have looked at before:
    // what is hashed is that very file, not whatever its path names by now),
    // from its start.
    static TTHValue calculate(const File& aFile, const std::atomic<bool>& aStop);

    static constexpr size_t TEXT_LENGTH = 39;

    // Sets up the hash library's static tables, once per process, before
    // the first hash of any thread; every user of the library calls it.
    static void initializeHashLibrary();

private:
    std::string text;
    bool valid;
};
