/*
 * Tests Util's random generator, its UTF-8 case-insensitive stricmp, and how the config folder is
 * chosen. Random draws are compared with referenceGenerator, a std::mt19937 whose state is loaded
 * from text so that its seeding matches Util::seed. isPrivateFolder and exists use lstat, so a
 * symlink never counts as the folder it points to. Util::initialize is re-run after each HOME
 * change before the paths are read. fallbackConfigPath is called directly on temporary roots that
 * hold nothing, an open folder, a symlink, a plain file, or another user's folder.
 */
#include "Util.h"

#include "Exception.h"
#include "Text.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Passes only for a real directory (not a link to one) with permission bits exactly 0700, owned by
// the effective user.
bool isPrivateFolder(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700 &&
           st.st_uid == geteuid();
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// MT19937 seeded the 1998 way, built on std::mt19937's recurrence and
// tempering by loading the seeded state words through its text form.
std::mt19937 referenceGenerator(uint32_t seed) {
    std::ostringstream state;
    uint32_t word = seed;
    // Each state word is the previous one times 69069, wrapping modulo 2^32 through unsigned
    // arithmetic.
    for (int i = 0; i < 624; ++i) {
        state << word << ' ';
        word *= 69069U;
    }
    state << 624; // position: regenerate before the first output
    std::mt19937 generator;
    std::istringstream in(state.str());
    in >> generator;
    return generator;
}

} // namespace

// The "threadsafe" style runs the statement in a freshly executed copy of
// this program, where nothing has drawn or seeded yet.
TEST(UtilRandDeathTest, FirstDrawsWithoutSeedingUseSeed4357) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The regex is anchored and includes the trailing space, so exactly three draws must be
    // printed. exit(0) is needed for ExitedWithCode(0) to match.
    EXPECT_EXIT(
        {
            for (int i = 0; i < 3; ++i)
                std::fprintf(stderr, "%u ", Util::rand());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^3510405877 4290933890 2191955339 $");
}

// 2000 draws cross the 624-word regeneration more than three times. Reseeding with 4357 afterwards
// must give the same first draw as the unseeded start in the death test.
TEST(UtilTest, SeededSequenceMatchesReferenceAcrossRegenerations) {
    for (uint32_t seed : {4357U, 0U, 1700000000U}) {
        std::mt19937 reference = referenceGenerator(seed);
        Util::seed(seed);
        for (int i = 0; i < 2000; ++i)
            ASSERT_EQ(Util::rand(), reference()) << "seed " << seed << " draw " << i;
    }
    Util::seed(4357);
    EXPECT_EQ(Util::rand(), 3510405877U);
}

TEST(UtilTest, BoundedDrawIsTheDrawModuloTheBound) {
    Util::seed(99);
    std::mt19937 reference = referenceGenerator(99);
    for (uint32_t bound : {32767U, 4294967295U, 1U}) {
        // The reference advances once per check, so each bounded draw must use exactly one raw
        // draw. Bound 1 always gives 0.
        EXPECT_EQ(Util::rand(bound), reference() % bound);
    }
    // A zero bound returns 0 rather than dividing by zero.
    EXPECT_EQ(Util::rand(0), 0U);
}

// Only the sign matters. Valid letters compare without case; invalid sequences compare as raw
// bytes. A stray byte sorts above a valid letter of the same value, in both argument orders, so
// the comparison is not on decoded values alone. Both the char* and std::string overloads are
// checked.
TEST(UtilTest, StricmpIgnoresCaseOfUtf8Letters) {
    Text::initialize();
    const struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"", "", 0},
        {"Share.XML", "share.xml", 0},
        {"Привет Мир", "пРИВЕТ мИР", 0},
        {"ÄÖÜ", "äöü", 0},
        {"abcd", "abc", 1},
        {"abc", "ABCD", -1},
        {"abc", "abd", -1},
        {"b", "A", 1},
        {"я", "Z", 1},
        {"x\xF0\x9F\x98\x80", "x\xF0\x9F\x98\x80", 0},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", -1}, // invalid bytes compare as bytes
        {"\x80", "", 1},                               // never reads past b's end
        {"\xE9", "é", 1},                              // stray byte equal in value to U+00E9
        {"é", "\xE9", -1},
    };
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(Util::stricmp(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(Util::stricmp(std::string(c.a), std::string(c.b))), c.sign) << c.a << " vs " << c.b;
    }
}

// HOME points at a folder that does not exist. The paths are derived from it, data and config
// coincide, Incomplete sits under config, and nothing is created on disk.
TEST(UtilTest, ConfigPathFollowsHomeAndIsNotCreated) {
    TempDir home;
    ScopedEnv env("HOME", home.path() + "user");
    Util::initialize();

    EXPECT_EQ(Util::getConfigPath(), home.path() + "user/.config/talvorn/");
    EXPECT_EQ(Util::getDataPath(), Util::getConfigPath());
    EXPECT_EQ(Util::getIncompletePath(), home.path() + "user/.config/talvorn/Incomplete/");
    EXPECT_FALSE(exists(home.path() + "user"));
}

TEST(UtilTest, WithoutHomeConfigPathIsAPrivateTempFolder) {
    // HOME is tried both as an empty string and as null. Each time, the path under the temp folder
    // must exist already, end in a slash, and be private.
    for (const char* home : {"", static_cast<const char*>(nullptr)}) {
        ScopedEnv env("HOME", home);
        Util::initialize();

        const std::string& config = Util::getConfigPath();
        EXPECT_EQ(config.rfind("/tmp/talvorn", 0), 0u) << config;
        EXPECT_EQ(config.back(), '/');
        EXPECT_TRUE(isPrivateFolder(config)) << config;
        EXPECT_EQ(Util::getIncompletePath(), config + "Incomplete/");
    }
}

TEST(UtilTest, FallbackFolderRefusesWhatIsNotOurOwnRealFolder) {
    // The fallback name used when the plain one is refused: the plain name plus a dash and the
    // effective user id.
    const std::string perUser = "talvorn-" + std::to_string(geteuid()) + "/";
    {
        TempDir root;
        // Nothing there yet, so the plain folder is created private.
        EXPECT_EQ(Util::fallbackConfigPath(root.path()), root.path() + "talvorn/");
        EXPECT_TRUE(isPrivateFolder(root.path() + "talvorn/"));
    }
    {
        TempDir root;
        ASSERT_EQ(mkdir((root.path() + "talvorn").c_str(), 0755), 0);
        // An existing folder of our own is reused, with its 0755 mode narrowed to 0700.
        EXPECT_EQ(Util::fallbackConfigPath(root.path()), root.path() + "talvorn/");
        EXPECT_TRUE(isPrivateFolder(root.path() + "talvorn/")); // tightened
    }
    {
        TempDir root;
        TempDir target;
        ASSERT_EQ(symlink(target.path().c_str(), (root.path() + "talvorn").c_str()), 0);
        // A symlink under the plain name is refused even though it leads to a folder.
        EXPECT_EQ(Util::fallbackConfigPath(root.path()), root.path() + perUser);
        EXPECT_TRUE(isPrivateFolder(root.path() + perUser));
    }
    {
        TempDir root;
        FILE* file = fopen((root.path() + "talvorn").c_str(), "w");
        ASSERT_NE(file, nullptr);
        fclose(file);
        // A plain file under that name is refused too.
        EXPECT_EQ(Util::fallbackConfigPath(root.path()), root.path() + perUser);
    }
    {
        TempDir root;
        // With both the plain and per-user names taken by symlinks, another name with the same
        // dashed prefix is chosen, and it must be private.
        ASSERT_EQ(symlink("/", (root.path() + "talvorn").c_str()), 0);
        ASSERT_EQ(symlink("/", (root.path() + perUser.substr(0, perUser.size() - 1)).c_str()), 0);
        const std::string chosen = Util::fallbackConfigPath(root.path());
        EXPECT_EQ(chosen.rfind(root.path() + "talvorn-", 0), 0u) << chosen;
        EXPECT_NE(chosen, root.path() + perUser);
        EXPECT_TRUE(isPrivateFolder(chosen)) << chosen;
    }
}

TEST(UtilTest, FallbackFolderRefusesAnotherUsersFolder) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a folder to another user";
    TempDir root;
    ASSERT_EQ(mkdir((root.path() + "talvorn").c_str(), 0700), 0);
    ASSERT_EQ(chown((root.path() + "talvorn").c_str(), 65534, 65534), 0);
    // Needs root to chown. A private folder owned by a different user is refused, so the per-user
    // name for uid 0 is used.
    EXPECT_EQ(Util::fallbackConfigPath(root.path()), root.path() + "talvorn-0/");
}

TEST(UtilTest, FallbackFolderFailureIsAnException) {
    // A root that cannot be used throws Exception rather than returning a path.
    EXPECT_THROW(Util::fallbackConfigPath("/nonexistent-velmo-root/"), Exception);
}
