/*
 * Checks that the list iterates in the order entries were added rather than by hash, finds an
 * entry by its TTH, returns null for an unknown hash, and forgets an entry once deleted.
 */
#include "downloads/CompletedDownloadList.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/ChunkTestSupport.h"

TEST(CompletedDownloadListTest, KeepsCompletionOrderAndFindsByTTH) {
    const timeval added{1, 0};
    DownloadInfo first(chunk_test::tth(1), "a", 10, added, Path("/x/", Path::TYPE_DIR));
    DownloadInfo second(chunk_test::tth(2), "b", 20, added, Path("/y/", Path::TYPE_DIR));
    CompletedDownloadList list;
    // Added in reverse hash order, with equal times, so only the order of Add calls can explain
    // the order that follows.
    list.Add(&second);
    list.Add(&first);
    EXPECT_EQ(std::vector<DownloadInfo*>(list.begin(), list.end()),
              (std::vector<DownloadInfo*>{&second, &first}));
    EXPECT_EQ(list.Get(chunk_test::tth(1)), &first);
    EXPECT_EQ(list.Get(chunk_test::tth(3)), nullptr);

    list.Del(&second);
    EXPECT_EQ(list.Get(chunk_test::tth(2)), nullptr);
    EXPECT_EQ(std::vector<DownloadInfo*>(list.begin(), list.end()),
              (std::vector<DownloadInfo*>{&first}));
    EXPECT_EQ(list.size(), 1u);
}
