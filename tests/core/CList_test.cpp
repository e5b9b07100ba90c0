/*
 * Checks CList as a set of pointers. Add ignores duplicates and null, Del of an absent pointer
 * does nothing, and Get returns the pointer or null. Deleting the current entry during iteration
 * still visits each pointer once.
 */
#include "CList.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {
struct Chunk {
    int id;
};
} // namespace

TEST(CListTest, KeepsEachPointerOnce) {
    Chunk a{1}, b{2}, never{3};
    CList<Chunk> set;
    set.Add(&a);
    set.Add(&a);
    set.Add(&b);
    set.Add(nullptr);
    set.Del(&never);

    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.Get(&a), &a);
    EXPECT_EQ(set.Get(&never), nullptr);
    EXPECT_EQ(set.Get(nullptr), nullptr);

    set.Del(&a);
    EXPECT_EQ(set.Get(&a), nullptr);
    EXPECT_EQ(set.size(), 1u);
}

TEST(CListTest, DeletingDuringIterationVisitsEveryPointerOnce) {
    std::vector<Chunk> chunks(200);
    CList<Chunk> set;
    for (auto& chunk : chunks)
        set.Add(&chunk);

    std::multiset<Chunk*> visited;
    for (auto it = set.begin(); it != set.end(); ++it) {
        visited.insert(it->second);
        // it->second is the stored pointer, and deleting it must leave ++it valid.
        set.Del(it->second);
    }

    EXPECT_EQ(visited.size(), chunks.size());
    for (auto& chunk : chunks)
        EXPECT_EQ(visited.count(&chunk), 1u);
    EXPECT_TRUE(set.empty());
}
