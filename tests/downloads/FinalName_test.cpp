// A finished file's final name next to another program that writes into
// the folder: the take-over of an empty file never replaces what that
// program wrote, and a file system that refuses every replace ends the
// search for a name instead of holding the sync thread for ever.

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "downloads/FinalName.h"
#include "support/ChunkTestSupport.h"
#include "support/FailingSyscalls.h"
#include "support/TempDir.h"

using chunk_test::exists;
using chunk_test::readFile;
using chunk_test::writeFile;
namespace fail = failing_syscalls;

namespace {

struct Placed {
    std::string path;
    std::string error;
};

// FinalName::place on a thread of its own, so that a place that never
// returns fails the test instead of hanging it (the thread is then left).
bool placeWithin(const std::string& aPart, const std::string& aWanted, Placed& aPlaced) {
    auto placed = std::make_shared<std::promise<Placed>>();
    std::future<Placed> outcome = placed->get_future();
    std::thread([placed, aPart, aWanted] {
        Placed result;
        result.path = FinalName::place(aPart, aWanted, {}, result.error);
        placed->set_value(result);
    }).detach();
    if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return false;
    aPlaced = outcome.get();
    return true;
}

class FinalNameTest : public ::testing::Test {
protected:
    void TearDown() override { fail::disarm(); }

    std::string at(const std::string& aName) const { return dir.path() + aName; }

    TempDir dir;
};

// Another program writes into the empty file found at the name just before
// the take-over: it keeps its bytes, and the download lands beside it.
TEST_F(FinalNameTest, AFileWrittenAtTheNameBeforeTheTakeOverKeepsItsBytes) {
    const std::string downloaded = "the download's bytes";
    writeFile(at("film.avi.part"), downloaded);
    writeFile(at("film.avi"), "");
    // The first rename onto the name is refused (it exists); before the
    // second, which takes over what looked empty, the other program writes.
    fail::beforeRename("/film.avi", 2, [&] { writeFile(at("film.avi"), "9 bytes!!"); });
    Placed placed;
    ASSERT_TRUE(placeWithin(at("film.avi.part"), "film.avi", placed));
    EXPECT_EQ("9 bytes!!", readFile(at("film.avi")));
    EXPECT_EQ(at("film(1).avi"), placed.path) << placed.error;
    EXPECT_EQ(downloaded, readFile(at("film(1).avi")));
    EXPECT_FALSE(exists(at("film.avi.part")));
}

// Another program's file at the name is never moved from it, not even for
// the moment a take-over would need to look at it: whoever opens the name
// meanwhile gets that program's bytes, never the download's.
TEST_F(FinalNameTest, AnotherProgramsFileAtTheNameNeverLeavesIt) {
    const std::string theirs = "another program's bytes";
    writeFile(at("film.avi.part"), "the download's bytes");
    writeFile(at("film.avi"), theirs);
    // The first rename onto the name is refused (it exists); a take-over
    // would swap the two files and, seeing bytes, swap them back: what
    // the name holds just before that third rename is what a reader gets.
    std::string seen = theirs;
    fail::beforeRename("/film.avi", 3, [&] { seen = readFile(at("film.avi")); });
    Placed placed;
    ASSERT_TRUE(placeWithin(at("film.avi.part"), "film.avi", placed));
    EXPECT_EQ(at("film(1).avi"), placed.path) << placed.error;
    EXPECT_EQ(theirs, seen) << "the name held the download's bytes for a while";
    EXPECT_EQ(theirs, readFile(at("film.avi")));
}

// Every rename onto an existing name fails as taken: the search for a name
// ends with an error, and the ".part" keeps every byte.
TEST_F(FinalNameTest, AFileSystemThatRefusesEveryReplaceEndsTheSearchWithAnError) {
    writeFile(at("film.avi.part"), "bytes");
    fail::refuseReplacing(dir.path());
    Placed placed;
    ASSERT_TRUE(placeWithin(at("film.avi.part"), "film.avi", placed))
        << "the search for a name never ends";
    EXPECT_EQ("", placed.path);
    EXPECT_NE(std::string::npos, placed.error.find(at("film.avi"))) << placed.error;
    EXPECT_EQ("bytes", readFile(at("film.avi.part")));
    EXPECT_FALSE(exists(at("film.avi")));
}

} // namespace
