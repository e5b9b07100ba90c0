// Virtual files on disk when the process dies or the disk refuses writes:
// the chunk state file must never claim bytes that are not in the data file.
// Both tests fork: the child does the writing, the parent checks the disk.
// Each runs twice: with the writes and syncs on the calling thread, and on
// the write and sync threads as the engine runs them.

#include "virtualfile/VirtualFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ChunkTestSupport.h"
#include "support/DownloadTestHome.h"
#include "support/LoopRunner.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/VirtualFileSerializer.h"

using namespace chunk_test;

namespace {

const uint64_t KiB = 1024;
const uint64_t MiB = 1024 * KiB;
const auto WAIT_LIMIT = std::chrono::seconds(60);
// What the manager cuts with nothing buffered: the DownloadMinChunkSize default.
const uint64_t SMALLEST = DownloadTestHome::DEFAULT_MIN_CHUNK;

// In a forked child gtest assertions cannot report; a failed check ends the
// child with a message and exit code 1, which the parent asserts on.
#define CHILD_CHECK(condition)                                                                     \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #condition);     \
            std::fflush(stderr);                                                                   \
            _exit(1);                                                                              \
        }                                                                                          \
    } while (0)

int exitCodeOf(pid_t aChild) {
    int status = 0;
    if (::waitpid(aChild, &status, 0) != aChild)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child's loop, and with threads the write and sync threads on it; a
// step that waits for them pumps the loop until it holds.
class ChildDisk {
public:
    explicit ChildDisk(bool aThreads) : threads(aThreads) {
        if (threads)
            VirtualFileManager::instance()->StartSyncs(poller);
    }
    bool until(std::function<bool()> aCondition) {
        return aCondition() || (threads && pumpUntil(poller, std::move(aCondition), WAIT_LIMIT));
    }
    bool jobsCameBack() {
        return until([] { return VirtualFileManager::instance()->DiskJobsInFlight() == 0; });
    }

private:
    Poller poller;
    bool threads;
};

class VirtualFileDurabilityTest : public ::testing::TestWithParam<bool> {
protected:
    Path dataPath() const { return Path(home.downloads() + "file.part", Path::TYPE_FILE); }
    std::string stateFile() const { return VirtualFileSerializer::InfoFile(tth(1)); }

    // Every chunk the state file lists must hold its bytes in the data file.
    void expectClaimsOnDisk() {
        if (!exists(stateFile()))
            return;
        const Ranges listed = listedChunks(stateFile());
        const std::string data = readFile(dataPath().nativePath());
        for (const auto& range : listed) {
            SCOPED_TRACE("chunk at " + std::to_string(range.first) + " of " +
                         std::to_string(range.second));
            ASSERT_LE(range.first + range.second, data.size());
            EXPECT_TRUE(matchesPattern(data.substr(range.first, range.second), range.first));
        }
    }

    DownloadTestHome home;
};

// Writes chunks of varying size at varying offsets, with the state file
// rewritten after every chunk, until killed or the file is complete. A
// chunk's bytes reach the data file in slices while it fills; none of them
// may be listed before the chunk is taken in.
[[noreturn]] void writeUntilKilled(const Path& aPath, uint64_t aSize, unsigned aSeed, bool aThreads) {
    VirtualFile::setStateSaveInterval(std::chrono::milliseconds(0));
    ChildDisk disk(aThreads);
    VirtualFile file(tth(1), aSize, aPath, false, VirtualFileManager::instance()->Jobs());
    CHILD_CHECK(disk.until([&] { return !file.Opening(); }));
    uint64_t state = aSeed * 2654435761u + 1;
    auto next = [&state]() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 17;
    };
    while (!file.Completed()) {
        // Up to several write slices, so that a kill also finds chunks
        // written in part ahead of their end.
        VirtualFileChunk* chunk = file.AcquireChunk(1 + next() % MiB, next() % aSize);
        CHILD_CHECK(chunk);
        // In several steps, as a connection fills it.
        while (!chunk->Completed())
            CHILD_CHECK(fill(*chunk, 1 + next() % (64 * KiB)));
        const uint64_t written = file.WritedSize() + chunk->Size();
        file.WriteChunk(chunk);
        // With threads, state saves of earlier chunks may still be out.
        CHILD_CHECK(disk.until([&] { return file.WritedSize() == written || file.Error(); }));
        CHILD_CHECK(!file.Error());
    }
    _exit(0);
}

ino_t inodeOf(const std::string& aPath) {
    struct stat st;
    return ::stat(aPath.c_str(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

TEST_P(VirtualFileDurabilityTest, KillDuringWritesNeverLeavesAStateFileClaimingMissingBytes) {
    const uint64_t size = 64 * MiB;
    for (unsigned round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0)
            writeUntilKilled(dataPath(), size, round, GetParam());

        // Kill after a different number of state rewrites each round; every
        // rewrite replaces the file, so it gets a new inode.
        const int wanted = 1 + 3 * static_cast<int>(round);
        int seen = 0;
        ino_t last = inodeOf(stateFile());
        const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
        bool exited = false;
        while (seen < wanted && std::chrono::steady_clock::now() < deadline) {
            const ino_t now = inodeOf(stateFile());
            if (now != 0 && now != last) {
                ++seen;
                last = now;
            }
            int status;
            if (::waitpid(child, &status, WNOHANG) == child) {
                exited = true;
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (!exited) {
            ::kill(child, SIGKILL);
            EXPECT_EQ(exitCodeOf(child), 128 + SIGKILL);
        }
        expectClaimsOnDisk();
        if (HasFailure())
            return;
    }
    // The next start takes what the state file lists, and those bytes are right.
    VirtualFile file(tth(1), size, dataPath(), false, VirtualFileManager::instance()->Jobs());
    EXPECT_GT(file.WritedSize(), 0u);
    for (const auto& range : chunksOf(file)) {
        std::string buffer(range.second, '\0');
        ASSERT_EQ(file.Read(range.first, &buffer[0], range.second),
                  static_cast<int64_t>(range.second));
        EXPECT_TRUE(matchesPattern(buffer, range.first));
    }
}

TEST_P(VirtualFileDurabilityTest, ChunkThatCannotBeWrittenIsNotCountedAndComesBack) {
    const uint64_t size = 4 * MiB;
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Writing past 1 MiB fails with EFBIG instead of killing the child.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit;
        CHILD_CHECK(::getrlimit(RLIMIT_FSIZE, &limit) == 0);
        const rlim_t unlimited = limit.rlim_cur;
        limit.rlim_cur = MiB;
        CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &limit) == 0);

        ChildDisk disk(GetParam());
        VirtualFileManager* manager = VirtualFileManager::instance();
        _VirtualFileHandle* handle = manager->Open(tth(1), size, dataPath(), false);
        CHILD_CHECK(disk.until([&] { return handle && !manager->Opening(handle); }));
        CHILD_CHECK(handle);
        // With no reader the manager cuts the smallest chunk from 0, below
        // the limit.
        VirtualFileChunk* low = manager->AcquireChunk(handle, 256 * KiB);
        CHILD_CHECK(low && low->Offset() == 0 && low->Size() == SMALLEST);
        CHILD_CHECK(fill(*low));
        const uint64_t lowSize = low->Size();
        manager->WriteChunk(handle, low);
        CHILD_CHECK(disk.jobsCameBack());
        CHILD_CHECK(!manager->Error(handle));
        CHILD_CHECK(listedChunks(VirtualFileSerializer::InfoFile(tth(1))) ==
                    (Ranges{{0, lowSize}}));

        // A reader at 2 MiB makes the next chunk start there, past the limit.
        _VirtualFileHandle* reader = manager->Dup(handle);
        manager->RegisterReader(reader);
        manager->SetPos(reader, 2 * MiB);
        VirtualFileChunk* high = manager->AcquireChunk(handle, 256 * KiB);
        CHILD_CHECK(high && high->Offset() == 2 * MiB && high->Size() == SMALLEST);
        CHILD_CHECK(fill(*high));
        manager->WriteChunk(handle, high);
        CHILD_CHECK(disk.jobsCameBack());
        CHILD_CHECK(manager->Error(handle));
        CHILD_CHECK(!manager->ErrorText(handle).empty());
        CHILD_CHECK(manager->WritedData(handle) == lowSize);
        CHILD_CHECK(manager->FlushedData(handle) == lowSize);
        CHILD_CHECK(listedChunks(VirtualFileSerializer::InfoFile(tth(1))) ==
                    (Ranges{{0, lowSize}}));
        // While the file is in error its state file stays.
        manager->DeleteInfo(tth(1));
        CHILD_CHECK(exists(VirtualFileSerializer::InfoFile(tth(1))));

        // The chunk comes back first, emptied, wherever the next one is asked.
        manager->SetPos(reader, 0);
        VirtualFileChunk* again = manager->AcquireChunk(handle, 256 * KiB);
        CHILD_CHECK(again == high);
        CHILD_CHECK(again->Offset() == 2 * MiB && again->SelfOffset() == 0 && !again->Completed());

        // Room on the disk again: reopen and write it.
        limit.rlim_cur = unlimited;
        CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
        manager->Reopen(handle);
        CHILD_CHECK(disk.until([&] { return !manager->Opening(handle); }));
        CHILD_CHECK(!manager->Error(handle));
        CHILD_CHECK(fill(*again));
        manager->WriteChunk(handle, again);
        CHILD_CHECK(disk.jobsCameBack());
        CHILD_CHECK(!manager->Error(handle));
        CHILD_CHECK(manager->WritedData(handle) == 2 * SMALLEST);
        manager->Close(reader);
        manager->Close(handle);
        manager->StopSyncs();
        _exit(0);
    }
    ASSERT_EQ(exitCodeOf(child), 0);
    EXPECT_EQ(listedChunks(stateFile()), (Ranges{{0, SMALLEST}, {2 * MiB, SMALLEST}}));
    expectClaimsOnDisk();
}

INSTANTIATE_TEST_SUITE_P(Writes, VirtualFileDurabilityTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& aInfo) {
                             return aInfo.param ? "OnTheirThreads" : "OnTheCallingThread";
                         });
