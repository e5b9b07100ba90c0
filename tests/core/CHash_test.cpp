/*
 * Checks CHash, a table keyed by C strings and hashed with hashStr. The tests fix the hash values
 * and show that Add copies the key and replaces the value of an existing name. They show that Del
 * and clear leave a usable table and that empty and null names are never stored. They also show
 * that operator[] adds a default value, and that deleting the current entry during iteration still
 * visits each entry once.
 */
#include "CHash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

// hashStr computes h*5 + c over the bytes, read as signed char, starting from 0. "ab" gives
// 97*5+98 = 583. 0xFF counts as -1, so its hash is UINT64_MAX. 0x80 counts as -128, and the
// product wraps modulo 2^64.
TEST(CHashTest, HashTakesBytesAsSigned) {
    const struct {
        const char* name;
        uint64_t hash;
    } cases[] = {
        {"", 0},
        {"a", 97},
        {"ab", 97 * 5 + 98},
        {"\xFF", UINT64_MAX},              // -1
        {"\x80" "a", uint64_t(-128) * 5 + 97}, // wraps
    };
    for (const auto& c : cases)
        EXPECT_EQ(hashStr()(c.name), c.hash) << c.name;
}

TEST(CHashTest, AddingANameTwiceReplacesTheValueAndKeepsOneKey) {
    CHash<int> table;
    char name[] = "share";
    table.Add(name, 1);
    const char* storedKey = table.find("share")->first;
    EXPECT_NE(storedKey, name); // a private copy, independent of the caller's buffer

    table.Add(std::string("share"), 2);
    // Changing the caller's buffer after Add must not change the stored key.
    name[0] = 'S';

    ASSERT_EQ(table.size(), 1u);
    auto it = table.find("share");
    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->second, 2);
    // The second Add keeps the first stored key rather than allocating another.
    EXPECT_EQ(it->first, storedKey);
}

TEST(CHashTest, DeletedNameIsGoneAndCanBeAddedAgain) {
    CHash<int> table;
    table.Add("a", 1);
    table.Add("b", 2);
    table.Del("a");
    table.Del("never added");

    EXPECT_EQ(table.find("a"), table.end());
    EXPECT_EQ(table.size(), 1u);

    table.Add("a", 3);
    ASSERT_NE(table.find("a"), table.end());
    EXPECT_EQ(table.find("a")->second, 3);
    EXPECT_EQ(table.find("b")->second, 2);
}

TEST(CHashTest, EmptyNameIsNeverStored) {
    CHash<int> table;
    table.Add("x", 1);
    table.Add("", 5);
    // Subscripting with "" adds nothing, unlike subscripting with a new non-empty name.
    table[""] = 7;

    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.find(""), table.end());
    // find(nullptr) is accepted and finds nothing.
    EXPECT_EQ(table.find(nullptr), table.end());
}

TEST(CHashTest, SubscriptAddsDefaultValueForNewName) {
    struct Handler {
        void handle() {}
    };
    CHash<void (Handler::*)()> handlers;
    EXPECT_EQ(handlers["$Lock"], nullptr);
    EXPECT_EQ(handlers.size(), 1u);

    handlers["$Lock"] = &Handler::handle;
    EXPECT_EQ(handlers.find("$Lock")->second, &Handler::handle);

    const CHash<void (Handler::*)()>& constView = handlers;
    EXPECT_NE(constView.find(std::string("$Lock")), constView.end());
}

TEST(CHashTest, DeletingDuringIterationVisitsEveryEntryOnce) {
    CHash<int> table;
    constexpr int COUNT = 500; // enough to make the table grow several times
    for (int i = 0; i < COUNT; ++i)
        table.Add("name" + std::to_string(i), i);
    ASSERT_EQ(table.size(), size_t(COUNT));

    std::map<std::string, int> visits;
    for (auto it = table.begin(); it != table.end(); ++it) {
        ++visits[it->first];
        EXPECT_EQ(it->second, std::stoi(std::string(it->first).substr(4)));
        // Deleting through the current iterator must leave ++it valid.
        table.Del(it);
    }

    EXPECT_EQ(visits.size(), size_t(COUNT));
    for (const auto& [name, count] : visits)
        EXPECT_EQ(count, 1) << name;
    EXPECT_TRUE(table.empty());
}

TEST(CHashTest, ClearReleasesKeysAndLeavesAUsableTable) {
    CHash<std::string> table;
    table.Add("a", "1");
    table.Add("b", "2");
    table.clear();
    EXPECT_TRUE(table.empty());

    table.Add("a", "3");
    EXPECT_EQ(table["a"], "3");
}
