// The upload send path over a socket pair: bytes already written to a data
// file go to the socket straight from the file, bytes held in memory are read
// into the output; either way the receiver gets the file's own bytes, also
// past 4 GiB, and never bytes of a piece that is not written yet.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Path.h"
#include "support/ChunkTestSupport.h"
#include "support/DownloadTestHome.h"
#include "uploads/Upload.h"
#include "uploads/UploadManager.h"
#include "uploads/UploadTestSupport.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileManager.h"

namespace {

using chunk_test::Ranges;

const uint64_t KiB = 1024;
const uint64_t MiB = 1024 * KiB;
const uint64_t GiB = 1024 * MiB;

class UploadTest : public ::testing::Test {
protected:
    void TearDown() override {
        pair.reset();
        UploadManager::deleteInstance();
        VirtualFileManager::deleteInstance();
    }

    Upload* start(_VirtualFileHandle* handle, uint64_t offset, uint64_t length) {
        pair = upload_test::makePair(poller);
        if (!pair->connection)
            return nullptr;
        UploadManager::instance()->addConnection(pair->connection.get());
        return UploadManager::instance()->addUpload(pair->connection.get(), handle, offset, length, true);
    }

    // Sends whatever the upload can, as often as asked, until n bytes came.
    std::string receive(Upload* upload, size_t n) {
        return upload_test::readPeer(poller, pair->peer, n, [&] {
            if (!upload->Completed() && !upload->failed())
                upload->SendData(UploadManager::UNTHROTTLED_BUDGET);
        });
    }

    DownloadTestHome home;
    Poller poller;
    std::unique_ptr<upload_test::Pair> pair;
};

TEST_F(UploadTest, RangesOfAFileOnDiskArriveByteForByteAlsoPastFourGiB) {
    const uint64_t size = 4 * GiB + 70001;
    // Holes read as zeros, written parts as the pattern: a byte taken from
    // the wrong place shows.
    const Ranges written = {{0, 3 * MiB}, {2 * GiB, 1 * MiB}, {4 * GiB - 2 * MiB, 2 * MiB + 70001}};
    const std::string path = home.path() + "large.bin";
    ASSERT_TRUE(upload_test::writeSparse(path, size, written));
    struct Case {
        const char* name;
        uint64_t offset, length;
    };
    const std::vector<Case> cases = {
        {"start", 0, 1 * MiB + 17},
        {"middle, across the end of written bytes", 3 * MiB - 1000, 5000},
        {"middle, more than one send step", 2 * GiB - 5 * MiB, 31 * MiB},
        {"across 4 GiB", 4 * GiB - 60000, 120000},
        {"last partial piece", size - 70001, 70001},
        {"last byte", size - 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _VirtualFileHandle* handle =
            VirtualFileManager::instance()->Open(chunk_test::tth(1), size, Path(path, Path::TYPE_FILE), true);
        ASSERT_NE(nullptr, handle);
        Upload* upload = start(handle, c.offset, c.length);
        ASSERT_NE(nullptr, upload);
        const std::string got = receive(upload, c.length);
        EXPECT_TRUE(upload->Completed());
        EXPECT_FALSE(upload->failed());
        ASSERT_EQ(c.length, got.size());
        EXPECT_TRUE(got == upload_test::sparseBytes(c.offset, c.length, written));
        pair.reset(); // ends the upload, which closes the handle
    }
}

TEST_F(UploadTest, DownloadingFileIsSentOnlyAsFarAsItsPiecesAreWritten) {
    const uint64_t piece = 256 * KiB;
    const uint64_t size = 3 * piece + 1000; // the last piece is a partial one
    DownloadTestHome::setMinChunk(static_cast<int32_t>(piece));
    DownloadTestHome::setMaxChunk(static_cast<int32_t>(piece));
    // Stale bytes where no piece is written yet (an earlier run, a reused
    // name): they must never go out as the file's content.
    const std::string path = home.downloads() + "film.avi.part";
    chunk_test::writeFile(path, std::string(size, '\xEE'));
    VirtualFileManager* files = VirtualFileManager::instance();
    _VirtualFileHandle* download = files->Open(chunk_test::tth(2), size, Path(path, Path::TYPE_FILE), false);
    ASSERT_NE(nullptr, download);
    std::vector<VirtualFileChunk*> pieces;
    while (VirtualFileChunk* chunk = files->AcquireChunk(download, piece))
        pieces.push_back(chunk);
    ASSERT_EQ(4u, pieces.size());
    for (size_t i : {0, 2, 3}) {
        ASSERT_TRUE(chunk_test::fill(*pieces[i]));
        files->WriteChunk(download, pieces[i]);
    }

    Upload* upload = start(files->Dup(download), 0, size);
    ASSERT_NE(nullptr, upload);
    std::string got = receive(upload, piece);
    EXPECT_EQ(piece, got.size());
    EXPECT_EQ(piece, upload->Uploaded());
    // The next piece is still being filled: nothing more goes out.
    EXPECT_EQ(0u, upload->SendData(UploadManager::UNTHROTTLED_BUDGET));
    EXPECT_FALSE(upload->failed());

    ASSERT_TRUE(chunk_test::fill(*pieces[1]));
    files->WriteChunk(download, pieces[1]);
    got += receive(upload, size - piece);
    EXPECT_TRUE(upload->Completed());
    ASSERT_EQ(size, got.size());
    EXPECT_TRUE(chunk_test::matchesPattern(got, 0));
    pair.reset();
    files->Close(download);
}

TEST_F(UploadTest, MemoryOnlyFileIsReadStraightIntoTheOutput) {
    const uint64_t piece = 3 * MiB + 5;
    const uint64_t size = 2 * piece + 12345;
    DownloadTestHome::setMinChunk(static_cast<int32_t>(piece));
    DownloadTestHome::setMaxChunk(static_cast<int32_t>(piece));
    VirtualFileManager* files = VirtualFileManager::instance();
    _VirtualFileHandle* download = files->OpenFake(chunk_test::tth(3), size);
    ASSERT_NE(nullptr, download);
    while (VirtualFileChunk* chunk = files->AcquireChunk(download, piece)) {
        ASSERT_TRUE(chunk_test::fill(*chunk));
        files->WriteChunk(download, chunk);
    }
    ASSERT_TRUE(files->Completed(download));

    const uint64_t from = 1000; // pieces are crossed at odd places
    Upload* upload = start(files->Dup(download), from, size - from);
    ASSERT_NE(nullptr, upload);
    const std::string got = receive(upload, size - from);
    EXPECT_TRUE(upload->Completed());
    ASSERT_EQ(size - from, got.size());
    EXPECT_TRUE(chunk_test::matchesPattern(got, from));
    pair.reset();
    files->Close(download);
}

} // namespace
