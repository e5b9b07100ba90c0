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

} // namespace

TEST(SingletonTest, CreatesLazilyOnceAndAnewAfterDelete) {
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
