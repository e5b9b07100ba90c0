#include "Singleton.h"

#include <gtest/gtest.h>

namespace {

class Registry : public Singleton<Registry> {
public:
    Registry() { ++constructed; }
    ~Registry() override { ++destroyed; }

    static inline int constructed = 0;
    static inline int destroyed = 0;
};

// The instance and the counters are process-wide; every run (also under
// --gtest_repeat, or after a failed run) starts from no instance and zero.
class SingletonTest : public ::testing::Test {
protected:
    void SetUp() override {
        Registry::deleteInstance();
        Registry::constructed = 0;
        Registry::destroyed = 0;
    }
    void TearDown() override { Registry::deleteInstance(); }
};

} // namespace

TEST_F(SingletonTest, CreatesLazilyOnceAndAnewAfterDelete) {
    EXPECT_FALSE(Registry::hasInstance());
    EXPECT_EQ(Registry::constructed, 0);

    Registry* first = Registry::instance();
    EXPECT_EQ(Registry::instance(), first);
    EXPECT_TRUE(Registry::hasInstance());
    EXPECT_EQ(Registry::constructed, 1);

    Registry::deleteInstance();
    EXPECT_FALSE(Registry::hasInstance());
    EXPECT_EQ(Registry::destroyed, 1);
    Registry::deleteInstance(); // nothing left to delete
    EXPECT_EQ(Registry::destroyed, 1);

    Registry::instance();
    EXPECT_EQ(Registry::constructed, 2);
    Registry::deleteInstance();
}
