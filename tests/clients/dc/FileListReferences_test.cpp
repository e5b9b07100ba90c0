// The bound on the file lists that outputs hold: a list the share replaced
// lives on while an output holds it, and new ones are refused once the
// lists held would pass the bound.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "clients/dc/FileListReferences.h"

namespace {

std::shared_ptr<const std::string> listOf(size_t bytes) {
    return std::make_shared<const std::string>(bytes, 'x');
}

TEST(FileListReferencesTest, ListsHeldAreCountedOnceAndBoundNewOnes) {
    const size_t big = FileListReferences::MAX_BYTES / 2 + 1;
    auto current = listOf(big);
    auto replaced = listOf(big);
    auto heldReplaced = FileListReferences::hold(replaced);
    ASSERT_TRUE(heldReplaced);
    // Many outputs of one list count it once.
    auto again = FileListReferences::hold(replaced);
    ASSERT_TRUE(again);
    EXPECT_EQ(big, FileListReferences::heldBytes());
    // A second list would pass the bound while the first is still held.
    EXPECT_FALSE(FileListReferences::hold(current));
    heldReplaced.reset();
    EXPECT_FALSE(FileListReferences::hold(current));
    again.reset();
    EXPECT_EQ(0u, FileListReferences::heldBytes());
    // Once the replaced list is gone the current one is served, and a list
    // larger than the bound is served while no other is held.
    auto heldCurrent = FileListReferences::hold(current);
    EXPECT_TRUE(heldCurrent);
    heldCurrent.reset();
    auto huge = listOf(FileListReferences::MAX_BYTES + 1);
    EXPECT_TRUE(FileListReferences::hold(huge));
    EXPECT_EQ(0u, FileListReferences::heldBytes());
}

} // namespace
