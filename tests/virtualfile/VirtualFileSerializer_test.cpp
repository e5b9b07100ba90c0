/*
 * Tests how download progress is saved to and restored from a per-TTH XML state file in the
 * incomplete folder. The fixture opens VirtualFiles on one data file in a test home and writes
 * chunks through AcquireChunk, fill and WriteChunk. Closing a file, the save interval or
 * saveDueState writes the state file. Reopening reads it back through the constructor.
 * stateWithoutFolder compares a saved state file with golden text after removing the file-record
 * attributes, which depend on the machine. The cases cover name checks, a restart round trip,
 * broken or inconsistent state files, a failed save, save throttling, deletion and older formats.
 * The save interval is static, so tests whose results depend on timing set it themselves.
 */
#include "virtualfile/VirtualFileSerializer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "File.h"
#include "FileRecord.h"
#include "FileException.h"
#include "SimpleXML.h"
#include "support/ChunkTestSupport.h"
#include "support/DownloadTestHome.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileManager.h"

using namespace chunk_test;

namespace {

// Default size in bytes of the files opened here; the load cases compare against it, and a data
// file of that many pattern bytes holds every chunk they list.
const uint64_t SIZE = 1000;

class VirtualFileSerializerTest : public ::testing::Test {
protected:
    // Every file opened by this fixture uses this one data file, so a reopen finds what the
    // previous instance wrote.
    Path dataPath() const { return Path(home.downloads() + "file.part", Path::TYPE_FILE); }
    // The path comes from the serializer itself, so the tests follow its naming; for a refused TTH
    // it is empty.
    std::string stateFile(const TTHValue& aTTH = tth(1)) const {
        return VirtualFileSerializer::InfoFile(aTTH);
    }

    // The false flag opens an unfinished download, which has a state file; construction loads any
    // state file already stored for aTTH. The true flag, used in VirtualFile_test, opens a
    // complete file read-only.
    std::unique_ptr<VirtualFile> open(const TTHValue& aTTH = tth(1), uint64_t aSize = SIZE) {
        return std::make_unique<VirtualFile>(aTTH, aSize, dataPath(), false, VirtualFileManager::instance()->Jobs());
    }

    // Places a chunk exactly on [aOffset, aOffset + aSize), fills it with the offset's pattern and
    // hands it to WriteChunk, which is what makes it flushed and able to be listed. A failed
    // ASSERT only returns from this helper, and the calling test goes on.
    static void write(VirtualFile& aFile, uint64_t aOffset, uint64_t aSize) {
        VirtualFileChunk* chunk = aFile.AcquireChunk(aSize, aOffset);
        ASSERT_TRUE(chunk);
        ASSERT_EQ(chunk->Offset(), aOffset);
        ASSERT_EQ(chunk->Size(), aSize);
        ASSERT_TRUE(fill(*chunk));
        aFile.WriteChunk(chunk);
    }

    // The state file's text as written, less the attributes that record
    // the data file (this machine's numbers), which must be there and name
    // the data file, with its file system's identity.
    std::string stateWithoutFolder(const TTHValue& aTTH) const {
        // The recorded stamp must match st_dev and st_ino of the data file as it now is, and
        // volumeRead must be set.
        const File::Stamp record = VirtualFileSerializer::LoadRecord(aTTH);
        struct stat status;
        EXPECT_EQ(0, ::stat(dataPath().nativePath().c_str(), &status));
        EXPECT_TRUE(record.volumeRead);
        EXPECT_EQ(static_cast<uint64_t>(status.st_dev), record.device);
        EXPECT_EQ(static_cast<uint64_t>(status.st_ino), record.inode);
        std::string text = readFile(stateFile(aTTH));
        std::string attributes;
        // Rebuilds the attribute text the way the serializer writes it, as space, name, equals and
        // the quoted value, in FileRecord::fields order. The text is found only if the attributes
        // were written together and in that order.
        for (const auto& field : FileRecord::fields(record))
            attributes += " " + field.first + "=\"" + field.second + "\"";
        const std::string::size_type at = text.find(attributes);
        EXPECT_NE(std::string::npos, at) << text;
        // Erasing only on a match turns a missing record into a failed check that prints the whole
        // text, not into an out-of-range erase.
        if (at != std::string::npos)
            text.erase(at, attributes.size());
        return text;
    }

    // A fresh home may have no incomplete folder yet. The header is always written, so an empty
    // aBody leaves a file that holds only the header.
    void writeState(const std::string& aBody) {
        File::ensureDirectory(home.incomplete());
        writeFile(stateFile(), SimpleXML::utf8Header + aBody);
    }

    DownloadTestHome home;
};

} // namespace

TEST_F(VirtualFileSerializerTest, InfoFileIsTheTTHInTheIncompleteFolder) {
    // The name is the TTH in base32 plus ".xml"; the next check pins the incomplete folder under
    // the home's config folder.
    EXPECT_EQ(stateFile(), home.incomplete() + tth(1).toBase32() + ".xml");
    EXPECT_EQ(home.incomplete(), home.path() + ".config/talvorn/Incomplete/");
}

TEST_F(VirtualFileSerializerTest, OnlyBase32TTHsNameAFile) {
    std::string climbing;
    // Thirteen copies of "../" make exactly 39 characters, the length of a base32 TTH, so the
    // length check cannot be what refuses it; the resize leaves that length as it is.
    while (climbing.size() < 39)
        climbing += "../";
    climbing.resize(39, 'A');
    const std::string refused[] = {
        "abcdefghijklmnopqrstuvwxyz234567abcdefg", // lower case
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEF1", // 1 is not base32
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDE/A",
        climbing,
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEF", // 38: the placeholder
        std::string(39, 'A'),                     // the placeholder itself
    };
    // For each refused text, the name check fails, InfoFile is empty, the constructor throws
    // before it creates the data file, and DeleteInfo returns without throwing.
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        const TTHValue value(text);
        EXPECT_FALSE(VirtualFileSerializer::isSafeName(value));
        EXPECT_EQ(VirtualFileSerializer::InfoFile(value), "");
        EXPECT_THROW({ VirtualFile file(value, SIZE, dataPath(), false, VirtualFileManager::instance()->Jobs()); }, FileException);
        EXPECT_FALSE(exists(dataPath().nativePath()));
        VirtualFileSerializer::DeleteInfo(value);
    }
    // No refused name may even create the incomplete folder.
    EXPECT_FALSE(exists(home.incomplete()));
    // A 39-character upper-case base32 text passes, so the refusals above come from the characters
    // and not from the length alone.
    EXPECT_TRUE(
        VirtualFileSerializer::isSafeName(TTHValue("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG")));
}

TEST_F(VirtualFileSerializerTest, ChunksSurviveARestartAndTheStateFileIsExact) {
    const TTHValue value("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG");
    const uint64_t size = 1000000;
    // The two writes at 0 and 100000 touch, so they merge into one range of 200000 bytes and three
    // ranges remain.
    const Ranges expectedChunks{{0, 200000}, {500000, 100000}, {999000, 1000}};
    const std::string expected = golden("virtualfile/state_three_chunks.xml");

    auto file = open(value, size);
    write(*file, 0, 100000);
    write(*file, 100000, 100000);
    write(*file, 500000, 100000);
    write(*file, 999000, 1000);
    EXPECT_EQ(chunksOf(*file), expectedChunks);
    // Closing the file saves its state.
    file.reset();
    EXPECT_EQ(stateWithoutFolder(value), expected);
    // Saves go through a file at this ".new" path, as the failed-save test shows; none may be left
    // after a successful save.
    EXPECT_FALSE(exists(stateFile(value) + ".new"));

    file = open(value, size);
    EXPECT_EQ(chunksOf(*file), expectedChunks);
    // 200000 + 100000 + 1000 = 301000 bytes are loaded, and all of them count as flushed because
    // they came from disk.
    EXPECT_EQ(file->WritedSize(), 301000u);
    EXPECT_EQ(file->FlushedSize(), 301000u);
    for (const auto& range : expectedChunks) {
        std::string buffer(range.second, '\0');
        ASSERT_EQ(file->Read(range.first, &buffer[0], range.second),
                  static_cast<int64_t>(range.second));
        EXPECT_TRUE(matchesPattern(buffer, range.first));
    }
    char byte;
    // Byte 200000 is the first byte of a gap, and Read answers 0 for bytes it does not hold.
    EXPECT_EQ(file->Read(200000, &byte, 1), 0);
    file.reset();
    // Reopening and closing with no new chunk writes exactly the same text.
    EXPECT_EQ(stateWithoutFolder(value), expected);

    file = open(value, size);
    // The gaps are 300000 and 399000 bytes; with the 301000 already held they make the full
    // 1000000, so the file completes.
    write(*file, 200000, 300000);
    write(*file, 600000, 399000);
    EXPECT_TRUE(file->Completed());
    // Listed whole until its download lets go of it (removeState).
    EXPECT_EQ(listedChunks(stateFile(value)), (Ranges{{0, size}}));
    file.reset();
    // The whole data file now holds the pattern from offset 0, so the chunks loaded at restart
    // were never overwritten.
    EXPECT_TRUE(matchesPattern(readFile(dataPath().nativePath()), 0));
}

// A state file that cannot be used as it stands is copied aside and reported
// before anything replaces it; the chunks it still vouches for are kept.
TEST_F(VirtualFileSerializerTest, LoadTakesOnlyChunksThatCanBeOnDisk) {
    // What happens to the state file after loading: KEPT leaves its bytes unchanged, REMOVED
    // deletes it, and REWRITTEN replaces it with exactly the chunks that were loaded.
    enum Fate { KEPT, REMOVED, REWRITTEN };
    struct LoadCase {
        const char* name;
        std::string body;
        uint64_t dataSize;
        Ranges loaded;
        Fate fate;
        // When set, the old text is copied to ".bad" and stderr names the state file; when clear,
        // nothing is copied and nothing is printed.
        bool keptAside;
    };
    const std::string own = tth(1).toBase32();
    auto doc = [&](const std::string& aTTH, const std::string& aSize, const std::string& aChunks) {
        return "<File tth=\"" + aTTH + "\">" + aSize + "<Chunks>" + aChunks + "</Chunks></File>";
    };
    auto chunk = [](const std::string& aOffset, const std::string& aSize) {
        return "<Chunk offset=\"" + aOffset + "\" size=\"" + aSize + "\"/>";
    };
    const std::string size = "<Size>1000</Size>";
    const std::string three = doc(own, size, chunk("0", "100") + chunk("200", "100") + chunk("400", "100"));
    // Keeping three characters past the start of the quoted "400" cuts the text inside the third
    // chunk's offset value.
    const std::string cutInThird = three.substr(0, three.find("\"400\"") + 3);
    // Keeping eight characters from "<Size>" cuts the text inside the size number.
    const std::string cutInSize = three.substr(0, three.find("<Size>") + 8);
    std::string garbled = three;
    // Replacing the opening quote of "200" with '<' breaks the XML inside the second chunk.
    garbled[garbled.find("\"200\"")] = '<';
    // The cases fall into groups. A wrong TTH or a wrong Size loads nothing and removes the file.
    // A chunk that is empty, overlaps another, wraps, reaches past the end or cannot be read is
    // dropped while the rest load, and the file is rewritten. Chunks complete before a cut stay. A
    // parse failure inside Size or inside a chunk drops everything. An empty data file removes the
    // state file without a word. For example, with a 500-byte data file the chunk {400, 200} ends
    // at 600 and is refused.
    const LoadCase cases[] = {
        {"chunks as listed",
         doc(own, size, chunk("0", "100") + chunk("200", "100")),
         SIZE,
         {{0, 100}, {200, 100}},
         KEPT,
         false},
        {"another file's TTH", doc(tth(2).toBase32(), size, chunk("0", "100")), SIZE, {}, REMOVED, true},
        {"Size 0 for 1000 bytes", doc(own, "<Size>0</Size>", chunk("0", "100")), SIZE, {}, REMOVED, true},
        {"no Size element", doc(own, "", chunk("0", "100")), SIZE, {{0, 100}}, KEPT, false},
        {"a chunk of size 0 is skipped",
         doc(own, size, chunk("0", "100") + chunk("100", "0") + chunk("300", "50")),
         SIZE,
         {{0, 100}, {300, 50}},
         KEPT,
         false},
        {"overlapping chunks",
         doc(own, size, chunk("0", "100") + chunk("50", "100") + chunk("300", "100")),
         SIZE,
         {{0, 100}, {300, 100}},
         REWRITTEN,
         true},
        {"chunk past the file's end",
         doc(own, size, chunk("0", "100") + chunk("950", "100")),
         SIZE,
         {{0, 100}},
         REWRITTEN,
         true},
        {"huge chunk wrapping around",
         doc(own, size, chunk("0", "100") + chunk("500", "18446744073709551615")),
         SIZE,
         {{0, 100}},
         REWRITTEN,
         true},
        {"chunk past the data file's end",
         doc(own, size, chunk("0", "100") + chunk("400", "200")),
         500,
         {{0, 100}},
         REWRITTEN,
         true},
        {"offset that is no number",
         doc(own, size, chunk("x", "100") + chunk("0", "100")),
         SIZE,
         {{0, 100}},
         REWRITTEN,
         true},
        {"no Chunks element", "<File tth=\"" + own + "\">" + size + "</File>", SIZE, {}, KEPT, false},
        {"cut short inside the third chunk", cutInThird, SIZE, {{0, 100}, {200, 100}}, REWRITTEN, true},
        {"cut short right after the second chunk",
         three.substr(0, three.find("<Chunk offset=\"400\"")),
         SIZE,
         {{0, 100}, {200, 100}},
         REWRITTEN,
         true},
        {"cut short inside Size", cutInSize, SIZE, {}, REMOVED, true},
        {"garbled inside a chunk", garbled, SIZE, {}, REMOVED, true},
        {"not XML", "<File tth=", SIZE, {}, REMOVED, true},
        {"nothing but the header", "", SIZE, {}, REMOVED, true},
        {"empty data file", doc(own, size, chunk("0", "100")), 0, {}, REMOVED, false},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(dataPath().nativePath().c_str());
        const std::vector<uint8_t> data = pattern(0, c.dataSize);
        writeFile(dataPath().nativePath(), std::string(data.begin(), data.end()));
        writeState(c.body);
        // Taken before the open, since the load may replace or delete the file.
        const std::string before = readFile(stateFile());

        ::testing::internal::CaptureStderr();
        auto file = open();
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(chunksOf(*file), c.loaded);
        // Loaded bytes count as written and as flushed alike.
        uint64_t total = 0;
        for (const auto& range : c.loaded)
            total += range.second;
        EXPECT_EQ(file->WritedSize(), total);
        EXPECT_EQ(file->FlushedSize(), total);
        switch (c.fate) {
        case KEPT:
            EXPECT_EQ(readFile(stateFile()), before);
            break;
        case REMOVED:
            EXPECT_FALSE(exists(stateFile()));
            break;
        case REWRITTEN:
            EXPECT_EQ(listedChunks(stateFile()), c.loaded);
            break;
        }
        const std::string aside = stateFile() + ".bad";
        if (c.keptAside) {
            EXPECT_EQ(readFile(aside), before);
            EXPECT_NE(said.find(stateFile()), std::string::npos) << said;
        } else {
            EXPECT_FALSE(exists(aside));
            EXPECT_EQ(said, "");
        }
        // The data file is left as it was: what is not listed is fetched
        // again into it.
        EXPECT_EQ(readFile(dataPath().nativePath()), std::string(data.begin(), data.end()));
        file.reset();
        ::unlink(stateFile().c_str());
        ::unlink(aside.c_str());
    }
}

TEST_F(VirtualFileSerializerTest, FailedSaveLeavesThePreviousStateFileInForce) {
    // With a zero interval every WriteChunk saves at once.
    VirtualFile::setStateSaveInterval(std::chrono::milliseconds(0));
    auto file = open();
    write(*file, 0, 100);
    ASSERT_EQ(listedChunks(stateFile()), (Ranges{{0, 100}}));
    const std::string blocker = stateFile() + ".new";
    // A directory at the ".new" path makes the next save fail where it writes its new text.
    ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);

    write(*file, 200, 100);
    // The chunk at 200 is held but not listed, since the failed save left the previous file in
    // place.
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, 100}}));
    // The user hears of it: the download is paused with the reason.
    EXPECT_TRUE(file->Error());
    EXPECT_NE(file->ErrorText().find("state file"), std::string::npos) << file->ErrorText();

    // "Continue" takes what the state file lists: the chunk it could not
    // list is fetched again.
    ASSERT_EQ(::rmdir(blocker.c_str()), 0);
    // Reopen reloads only what the state file lists, so the held chunk at 200 is dropped and its
    // 100 bytes no longer count.
    file->Reopen();
    EXPECT_FALSE(file->Error());
    EXPECT_EQ(chunksOf(*file), (Ranges{{0, 100}}));
    EXPECT_EQ(file->WritedSize(), 100u);
    write(*file, 200, 100);
    file.reset();
    // Once the blocker is gone, the save on close lists both chunks.
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, 100}, {200, 100}}));
    EXPECT_FALSE(exists(blocker));
}

TEST_F(VirtualFileSerializerTest, StateFileIsRewrittenAtMostOncePerIntervalWhileChunksArrive) {
    // An interval of an hour cannot run out during the test, so only the first save and the close
    // show.
    VirtualFile::setStateSaveInterval(std::chrono::hours(1));
    // SaveCount is a counter shared by every file, so the test compares differences and not
    // absolute values.
    const uint64_t before = VirtualFileSerializer::SaveCount();
    auto file = open();
    // Five touching chunks of 100 bytes, which merge into [0, 500).
    for (uint64_t offset = 0; offset < 500; offset += 100)
        write(*file, offset, 100);
    // The first chunk is listed at once; the rest wait for the interval or
    // the close.
    EXPECT_EQ(VirtualFileSerializer::SaveCount() - before, 1u);
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, 100}}));
    // The tick asks for what waits: nothing before the interval is over.
    file->saveDueState();
    EXPECT_EQ(VirtualFileSerializer::SaveCount() - before, 1u);
    file.reset();
    // Closing saves whatever waits, however much of the interval is left.
    EXPECT_EQ(VirtualFileSerializer::SaveCount() - before, 2u);
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, 500}}));
}

// Pieces that stop coming (a source holds the last one back) must not
// stay unlisted: once the interval is over, the tick saves what waits,
// without a new piece.
TEST_F(VirtualFileSerializerTest, StateLeftForLaterIsSavedOnceItsIntervalIsOverWithoutANewChunk) {
    VirtualFile::setStateSaveInterval(std::chrono::hours(1));
    auto file = open();
    write(*file, 0, 100);
    write(*file, 100, 100);
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, 100}}));
    // Setting a zero interval ends the current wait, so the next tick finds a save due.
    VirtualFile::setStateSaveInterval(std::chrono::milliseconds(0));
    file->saveDueState();
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, 200}}));
    const uint64_t saves = VirtualFileSerializer::SaveCount();
    file->saveDueState(); // nothing new: no save
    EXPECT_EQ(VirtualFileSerializer::SaveCount(), saves);
}

TEST_F(VirtualFileSerializerTest, DeleteInfoRemovesTheStateFile) {
    auto file = open();
    write(*file, 0, 100);
    file.reset();
    // The close saved the state file, so there is something to delete.
    ASSERT_TRUE(exists(stateFile()));
    VirtualFileSerializer::DeleteInfo(tth(1));
    EXPECT_FALSE(exists(stateFile()));
    VirtualFileSerializer::DeleteInfo(tth(1)); // nothing there: no complaint
}

// A state file of an older version names its folder's device (and the
// statfs identity, which lasts on ext4 only): its chunks load, and the
// device alone tells its file system; one of a still older version names
// nothing.
TEST_F(VirtualFileSerializerTest, AnOlderStateFileStillLoadsAndItsFolderDeviceAloneTells) {
    writeFile(dataPath().nativePath(), std::string(SIZE, 'd'));
    writeState("<File tth=\"" + tth(1).toBase32() +
               "\" folderDevice=\"2049\" folderFileSystem=\"77\"><Size>" + std::to_string(SIZE) +
               "</Size><Chunks><Chunk offset=\"0\" size=\"500\"/></Chunks></File>");
    // The older attributes fill only the device; inode stays 0 and volumeRead stays false, yet the
    // device alone is enough for namesFileSystem.
    const File::Stamp record = VirtualFileSerializer::LoadRecord(tth(1));
    EXPECT_EQ(2049u, record.device);
    EXPECT_EQ(0u, record.inode);
    EXPECT_FALSE(record.volumeRead);
    EXPECT_TRUE(FileRecord::namesFileSystem(record));
    // The chunks of the older format load unchanged, with SIZE given for both size arguments.
    EXPECT_EQ(VirtualFileSerializer::ChunkList({{0, 500}}),
              VirtualFileSerializer::LoadState(tth(1), SIZE, SIZE));

    writeState("<File tth=\"" + tth(1).toBase32() + "\"><Size>" + std::to_string(SIZE) +
               "</Size><Chunks><Chunk offset=\"0\" size=\"500\"/></Chunks></File>");
    // With no record attributes at all, the record names no file system.
    EXPECT_FALSE(FileRecord::namesFileSystem(VirtualFileSerializer::LoadRecord(tth(1))));
}
