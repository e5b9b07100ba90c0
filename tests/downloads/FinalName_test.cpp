// A finished file's final name next to another program that writes into
// the folder: only the engine's own reservation of a name, recorded, is
// ever taken over, and the take-over never replaces what that program
// wrote; any other file at the name keeps it, empty or not; a file system
// that refuses every replace ends the search for a name instead of holding
// the sync thread for ever.

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "File.h"
#include "FileRecord.h"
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
bool placeWithin(const std::string& aPart, const std::string& aWanted, Placed& aPlaced,
                 const std::string& aRecord = std::string()) {
    auto placed = std::make_shared<std::promise<Placed>>();
    std::future<Placed> outcome = placed->get_future();
    std::thread([placed, aPart, aWanted, aRecord] {
        Placed result;
        result.path = FinalName::place(aPart, aWanted, {}, result.error, aRecord);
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
    std::string record() const { return at("TTH.name"); }

    // What an engine that reserved the name with an empty file and stopped
    // before its rename left: the file, and the record naming it.
    File::Stamp reservedByACrashedEngine(const std::string& aName) {
        writeFile(at(aName), "");
        File::Stamp reservation;
        EXPECT_TRUE(FileRecord::atName(at(aName), reservation));
        writeFile(record(), FinalName::recordText(aName, reservation));
        return reservation;
    }

    TempDir dir;
};

// An empty file at the wanted name when the download ends. Another
// program made it (O_CREAT | O_EXCL, as a copy does between its create and
// its first write) and keeps it open, writing only after the end.
struct EmptyFileAtTheName {
    const char* what;
    enum {
        RESERVED_BY_THE_ENGINE, // a crash left the engine's recorded reservation
        NO_RECORD,              // another program's; nothing recorded
        NAME_ONLY_RECORDED,     // another program's; the record names the name
        // another program's, made where a recorded reservation of the
        // engine was (that one removed, still open: another inode)
        WHERE_A_RESERVATION_WAS,
    } made;
};

void PrintTo(const EmptyFileAtTheName& aCase, std::ostream* aOut) {
    *aOut << aCase.what;
}

class FinalNameEmptyFileTest : public FinalNameTest,
                               public ::testing::WithParamInterface<EmptyFileAtTheName> {};

TEST_P(FinalNameEmptyFileTest, OnlyTheEnginesOwnReservationIsTakenOver) {
    const EmptyFileAtTheName& empty = GetParam();
    const std::string downloaded = "the download's bytes";
    writeFile(at("film.avi.part"), downloaded);
    int gone = -1;
    if (empty.made == EmptyFileAtTheName::RESERVED_BY_THE_ENGINE) {
        reservedByACrashedEngine("film.avi");
    } else if (empty.made == EmptyFileAtTheName::WHERE_A_RESERVATION_WAS) {
        reservedByACrashedEngine("film.avi");
        // Held open, so that the new file cannot get its inode.
        gone = ::open(at("film.avi").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_LE(0, gone);
        ASSERT_EQ(0, ::unlink(at("film.avi").c_str()));
    } else if (empty.made == EmptyFileAtTheName::NAME_ONLY_RECORDED) {
        writeFile(record(), "film.avi");
    }
    int theirs = -1;
    if (empty.made != EmptyFileAtTheName::RESERVED_BY_THE_ENGINE) {
        theirs = ::open(at("film.avi").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_LE(0, theirs);
    }

    Placed placed;
    ASSERT_TRUE(placeWithin(at("film.avi.part"), "film.avi", placed, record()));
    if (gone >= 0)
        ::close(gone);
    EXPECT_FALSE(exists(at("film.avi.part")));
    if (empty.made == EmptyFileAtTheName::RESERVED_BY_THE_ENGINE) {
        EXPECT_EQ(at("film.avi"), placed.path) << placed.error;
        EXPECT_EQ(downloaded, readFile(at("film.avi")));
        EXPECT_FALSE(exists(at("film(1).avi")));
        return;
    }
    const std::string written = "the other program's bytes, written after the end";
    EXPECT_EQ(static_cast<ssize_t>(written.size()),
              ::write(theirs, written.data(), written.size()));
    ::close(theirs);
    EXPECT_EQ(at("film(1).avi"), placed.path) << placed.error;
    EXPECT_EQ(downloaded, readFile(at("film(1).avi")));
    EXPECT_EQ(written, readFile(at("film.avi"))) << "the other program's file lost its name";
    EXPECT_EQ("film(1).avi", FinalName::read(record()).name);
}

const EmptyFileAtTheName EMPTY_FILES[] = {
    {"the engine's reservation, recorded", EmptyFileAtTheName::RESERVED_BY_THE_ENGINE},
    {"another program's, nothing recorded", EmptyFileAtTheName::NO_RECORD},
    {"another program's, the name recorded", EmptyFileAtTheName::NAME_ONLY_RECORDED},
    {"another program's, where a reservation was", EmptyFileAtTheName::WHERE_A_RESERVATION_WAS},
};

INSTANTIATE_TEST_SUITE_P(Made, FinalNameEmptyFileTest, ::testing::ValuesIn(EMPTY_FILES));

// Another program writes into the engine's reservation just before the
// take-over: it keeps its bytes, and the download lands beside it.
TEST_F(FinalNameTest, AFileWrittenAtTheNameBeforeTheTakeOverKeepsItsBytes) {
    const std::string downloaded = "the download's bytes";
    writeFile(at("film.avi.part"), downloaded);
    reservedByACrashedEngine("film.avi");
    // The first rename onto the name is refused (it exists); before the
    // second, which swaps in what was the reservation, the other program
    // writes.
    fail::beforeRename("/film.avi", 2, [&] { writeFile(at("film.avi"), "9 bytes!!"); });
    Placed placed;
    ASSERT_TRUE(placeWithin(at("film.avi.part"), "film.avi", placed, record()));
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
    ASSERT_TRUE(placeWithin(at("film.avi.part"), "film.avi", placed, record()));
    EXPECT_EQ(at("film(1).avi"), placed.path) << placed.error;
    EXPECT_EQ(theirs, seen) << "the name held the download's bytes for a while";
    EXPECT_EQ(theirs, readFile(at("film.avi")));
}

// On a file system that cannot refuse to replace, the name is reserved by
// an empty file first: the record names that file before the rename
// replaces it, so that a crash in between leaves it known as the engine's.
TEST_F(FinalNameTest, AReservationIsRecordedBeforeTheRenameThatReplacesIt) {
    writeFile(at("film.avi.part"), "the download's bytes");
    fail::knowNoRenameFlags(dir.path());
    // The refused renameat2 onto the name, then the plain rename over the
    // reservation.
    bool recorded = false;
    fail::beforeRename("/film.avi", 2, [&] {
        File::Stamp reservation;
        const FinalName::Record record = FinalName::read(this->record());
        recorded = FileRecord::atName(at("film.avi"), reservation) && reservation.size == 0 &&
                   record.name == "film.avi" && record.reservation == reservation;
    });
    Placed placed;
    ASSERT_TRUE(placeWithin(at("film.avi.part"), "film.avi", placed, record()));
    EXPECT_EQ(at("film.avi"), placed.path) << placed.error;
    EXPECT_EQ("the download's bytes", readFile(at("film.avi")));
    EXPECT_TRUE(recorded) << "the reservation was not recorded before the rename";
}

// A file system that can neither refuse to replace nor swap cannot have
// the reservation a crash left taken over: the file gets the next name, and
// the reservation, of no use any more, goes; nothing else is touched.
TEST_F(FinalNameTest, AReservationThatCannotBeTakenOverGoesOnceTheFileHasAnotherName) {
    writeFile(at("film.avi.part"), "the download's bytes");
    reservedByACrashedEngine("film.avi");
    writeFile(at("film(2).avi"), "");
    fail::knowNoRenameFlags(dir.path());
    Placed placed;
    ASSERT_TRUE(placeWithin(at("film.avi.part"), "film.avi", placed, record()));
    EXPECT_EQ(at("film(1).avi"), placed.path) << placed.error;
    EXPECT_EQ("the download's bytes", readFile(at("film(1).avi")));
    EXPECT_FALSE(exists(at("film.avi"))) << "the engine's reservation was left behind";
    EXPECT_TRUE(exists(at("film(2).avi")));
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

// A record an older engine wrote names its reservation by four numbers;
// it still reads, without a lasting identity. One of this version names
// the fields.
TEST_F(FinalNameTest, AnOlderRecordsReservationStillReads) {
    writeFile(record(), "film.avi\nreserved 2049 77 1700000000000000001 1700000000000000002");
    FinalName::Record read = FinalName::read(record());
    EXPECT_EQ("film.avi", read.name);
    EXPECT_EQ(2049u, read.reservation.device);
    EXPECT_EQ(77u, read.reservation.inode);
    EXPECT_EQ(1700000000000000002, read.reservation.changedNanoseconds);
    EXPECT_FALSE(read.reservation.volumeRead);

    File::Stamp reservation = read.reservation;
    reservation.volumeRead = true;
    reservation.volume = "1a46eba9329f9d63";
    writeFile(record(), FinalName::recordText("film.avi", reservation));
    read = FinalName::read(record());
    EXPECT_EQ(reservation, read.reservation);
    EXPECT_TRUE(read.reservation.volumeRead);
    EXPECT_EQ("1a46eba9329f9d63", read.reservation.volume);
}
