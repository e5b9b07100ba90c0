#include "Util.h"

#include "Exception.h"
#include "Text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

const std::string Util::emptyString;
std::string Util::configPath;
std::string Util::incompletePath;

namespace {

// ---- Mersenne Twister MT19937, 1998 reference form ----

constexpr int N = 624;
constexpr int M = 397;
constexpr uint32_t MATRIX_A = 0x9908b0dfU;
constexpr uint32_t UPPER_MASK = 0x80000000U;
constexpr uint32_t LOWER_MASK = 0x7fffffffU;
constexpr uint32_t DEFAULT_SEED = 4357;

uint32_t mt[N];
int mti = N + 1; // N + 1: not seeded yet

uint32_t twist(uint32_t upper, uint32_t lower, uint32_t far) {
    const uint32_t y = (upper & UPPER_MASK) | (lower & LOWER_MASK);
    return far ^ (y >> 1) ^ ((y & 1U) ? MATRIX_A : 0U);
}

void generateWords() {
    int k = 0;
    for (; k < N - M; ++k)
        mt[k] = twist(mt[k], mt[k + 1], mt[k + M]);
    for (; k < N - 1; ++k)
        mt[k] = twist(mt[k], mt[k + 1], mt[k + (M - N)]);
    mt[N - 1] = twist(mt[N - 1], mt[0], mt[M - 1]);
    mti = 0;
}

uint32_t temper(uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    return y;
}

// ---- Private fallback folder ----

bool isPrivateFolderOfOurs(const std::string& path) {
    struct stat st;
    // lstat: a symbolic link, even to a folder of ours, is not followed.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    // Ours, so tightening an older, more open mode is safe.
    return (st.st_mode & 077) == 0 || chmod(path.c_str(), 0700) == 0;
}

// folder ends with "/"; the slash is dropped, since with it lstat would
// follow a symbolic link in the last component.
bool ensurePrivateFolder(const std::string& folder) {
    const std::string path = folder.substr(0, folder.size() - 1);
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    return isPrivateFolderOfOurs(path);
}

// Decodes one character of a UTF-8 text for comparison: the lower-cased code
// point, or, for an invalid sequence, its first byte alone (as a negative
// length of 1 so the caller walks invalid text byte by byte).
int compareUnit(const char* str, wchar_t& c) {
    const int n = Text::utf8ToWc(str, c);
    if (n < 0) {
        c = static_cast<unsigned char>(*str);
        return -1;
    }
    c = Text::toLower(c);
    return n;
}

} // namespace

void Util::initialize() {
    Text::initialize();
    seed(static_cast<uint32_t>(std::time(nullptr)));

    const char* home = std::getenv("HOME");
    if (home && *home)
        configPath = std::string(home) + "/.config/talvorn/";
    else
        configPath = fallbackConfigPath();
    incompletePath = configPath + "Incomplete/";
}

std::string Util::fallbackConfigPath(const std::string& tmpRoot) {
    const std::string shared = tmpRoot + "talvorn/";
    if (ensurePrivateFolder(shared))
        return shared;

    const std::string perUser = tmpRoot + "talvorn-" + std::to_string(geteuid()) + "/";
    if (ensurePrivateFolder(perUser))
        return perUser;

    std::string pattern = tmpRoot + "talvorn-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()))
        return std::string(buf.data()) + "/";
    throw Exception("Unable to create a private configuration folder in " + tmpRoot + ": " + translateError(errno));
}

void Util::seed(uint32_t value) {
    mt[0] = value;
    for (mti = 1; mti < N; ++mti)
        mt[mti] = 69069U * mt[mti - 1];
}

uint32_t Util::rand() {
    if (mti >= N) {
        if (mti == N + 1)
            seed(DEFAULT_SEED);
        generateWords();
    }
    return temper(mt[mti++]);
}

uint32_t Util::rand(uint32_t n) {
    return n == 0 ? 0 : rand() % n;
}

int Util::stricmp(const char* a, const char* b) {
    // A unit of a is compared with the unit of b at the same place; b never
    // moves past its NUL, since a NUL only matches a NUL and a's loop stops there.
    while (*a) {
        wchar_t ca = 0;
        wchar_t cb = 0;
        const int na = compareUnit(a, ca);
        const int nb = compareUnit(b, cb);
        if (ca != cb)
            return static_cast<int>(ca) - static_cast<int>(cb);
        if ((na < 0) != (nb < 0)) // a stray byte equal in value to a character
            return na < 0 ? 1 : -1;
        a += na < 0 ? -na : na;
        b += nb < 0 ? -nb : nb;
    }
    wchar_t cb = 0;
    compareUnit(b, cb);
    return -static_cast<int>(cb);
}

std::string Util::translateError(int error) {
    char buf[256];
    // GNU strerror_r: returns the text, which may or may not be in buf.
    const char* text = strerror_r(error, buf, sizeof(buf));
    return Text::toUtf8(text);
}

void Util::fillRandom(void* buffer, size_t length) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t filled = 0;
    while (filled < length) {
        const ssize_t got = ::getrandom(bytes + filled, length - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw Exception(std::string("Unable to read the random source: ") + std::strerror(errno));
        }
        filled += static_cast<size_t>(got);
    }
}
