/*
 * Tests File and its static helpers against a real temporary folder. It covers opening and its
 * refusals: non-regular files, links where they are not allowed, files under another program's
 * lease, and files swapped between the check and the open. It also covers reading, writing,
 * positions, the texts and codes carried by FileException, status queries, folder creation,
 * rename, copy, delete and findFiles. Most tests use FileTest's path, writeFile and readFile over
 * a TempDir. Tests that change process-wide state (file-size limit, user ids, mount namespace) run
 * in a child process and report through exit codes or a pipe.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "File.h"
#include "Util.h"
#include "support/FailingSyscalls.h"
#include "support/TempDir.h"

namespace {

class FileTest : public testing::Test {
protected:
    // Names are appended to tmp.path() directly, so it must end with the separator.
    std::string path(const std::string& name) const { return tmp.path() + name; }

    void writeFile(const std::string& name, const std::string& content) {
        // CREATE | TRUNCATE creates or empties the file first, so shorter content replaces longer
        // content.
        File f(path(name), File::WRITE, File::CREATE | File::TRUNCATE);
        f.write(content);
    }

    std::string readFile(const std::string& name) {
        File f(path(name), File::READ, File::OPEN);
        // read() with no argument reads the whole file from its start.
        return f.read();
    }

    // The bytes depend on both i and i/977, so chunks at different offsets differ and a misplaced
    // or repeated chunk would not compare equal. For example, i=1 gives 131 and i=2 gives 262&0xFF
    // = 6.
    static std::string pattern(size_t size) {
        std::string s(size, '\0');
        for (size_t i = 0; i < size; ++i)
            s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
        return s;
    }

    TempDir tmp;
};

// Returns the FileException that f throws; any other exception propagates. If nothing is thrown,
// it records a failure and returns an exception with an empty message so the caller's checks still
// run.
template <class F>
FileException catchFileException(F f) {
    try {
        f();
    } catch (const FileException& e) {
        return e;
    }
    ADD_FAILURE() << "no FileException thrown";
    return FileException("");
}

TEST_F(FileTest, OpenRefusesNonRegularFiles) {
    ASSERT_EQ(0, ::mkfifo(path("fifo").c_str(), 0600));
    ASSERT_EQ(0, ::mkdir(path("dir").c_str(), 0700));
    ASSERT_EQ(0, ::symlink(path("dir").c_str(), path("link-to-dir").c_str()));
    ASSERT_EQ(0, ::symlink(path("fifo").c_str(), path("link-to-fifo").c_str()));
    // Links are followed before the type check, so links to a folder or a FIFO are refused like
    // the targets themselves. The FIFO case would hang if it were opened blocking for reading with
    // no writer.
    for (const char* name : {"dir", "fifo", "link-to-dir", "link-to-fifo"}) {
        SCOPED_TRACE(name);
        FileException e = catchFileException([&] { File f(path(name), File::READ, File::OPEN); });
        EXPECT_EQ("Invalid file type", e.what());
        EXPECT_EQ(0, e.errCode());
    }
}

// A file opened by its resolved path (what an upload reads) opens, and a
// link put in its place is refused, also where a sandbox refuses the
// openat2 call: an older kernel's ENOSYS, or a filter's EPERM.
TEST_F(FileTest, OpenResolvedOpensTheFileAndRefusesALinkWhereverOpenat2IsRefused) {
    writeFile("real.bin", "bytes");
    ASSERT_EQ(0, ::symlink(path("real.bin").c_str(), path("link.bin").c_str()));
    // realPath also resolves the folders of tmp.path(), so link differs from real only by its
    // final symlink part.
    const std::string real = File::realPath(path("real.bin"));
    ASSERT_FALSE(real.empty());
    const std::string link = File::realPath(tmp.path()) + "/link.bin";
    // 0 leaves openat2 to the system. ENOSYS and EPERM make the armed openat2 on that path fail
    // with that errno, so the other way of opening is tested.
    for (const int refusal : {0, ENOSYS, EPERM}) {
        SCOPED_TRACE("openat2 refused with errno " + std::to_string(refusal));
        for (const std::string& at : {real, link}) {
            if (refusal != 0)
                failing_syscalls::arm(failing_syscalls::OPENAT2, at, 1, refusal);
            std::unique_ptr<File> opened;
            try {
                opened = File::openResolved(at);
            } catch (const FileException&) {
            }
            // Disarmed right after each open, so an armed failure cannot reach a later open.
            failing_syscalls::disarm();
            if (at == real) {
                ASSERT_NE(nullptr, opened);
                EXPECT_EQ("bytes", opened->read());
            } else {
                EXPECT_EQ(nullptr, opened) << "a link was followed";
            }
        }
    }
}

// The message is Util::translateError of the errno, and errCode keeps the errno.
TEST_F(FileTest, OpenMissingFileGivesSystemError) {
    FileException e = catchFileException([&] { File f(path("missing"), File::READ, File::OPEN); });
    EXPECT_EQ(Util::translateError(ENOENT), e.what());
    EXPECT_EQ(ENOENT, e.errCode());
    EXPECT_FALSE(File::exists(path("missing")));
}

TEST_F(FileTest, OpenThroughSymlinkToRegularFile) {
    writeFile("target", "linked");
    ASSERT_EQ(0, ::symlink(path("target").c_str(), path("link").c_str()));
    File f(path("link"), File::READ, File::OPEN);
    EXPECT_EQ("linked", f.read());
}

TEST_F(FileTest, WriteReadRoundTripAndPositions) {
    File f(path("data"), File::RW, File::CREATE);
    EXPECT_TRUE(f.isOpen());
    // A zero-length write returns 0 rather than failing.
    EXPECT_EQ(0, f.write("", 0));
    EXPECT_EQ(10, f.write(std::string("0123456789")));
    EXPECT_EQ(10, f.getSize());

    f.setPos(4);
    char buf[3];
    size_t len = sizeof(buf);
    // read(buf, len) returns the count and also sets len to it.
    EXPECT_EQ(3, f.read(buf, len));
    EXPECT_EQ(3u, len);
    EXPECT_EQ("456", std::string(buf, len));

    // Asking past the end gives only the rest, then nothing.
    EXPECT_EQ("789", f.read(100));
    EXPECT_EQ("", f.read(100));

    // The whole-file read starts over from the beginning.
    EXPECT_EQ("0123456789", f.read());

    f.setPos(2);
    f.write("ab", 2);
    f.flush();
    f.close();
    EXPECT_FALSE(f.isOpen());
    // Closing a File that is already closed must not throw.
    f.close();
    EXPECT_EQ("01ab456789", readFile("data"));
}

TEST_F(FileTest, TruncateAndCreateModes) {
    writeFile("t", "long old content");
    {
        File f(path("t"), File::WRITE, File::OPEN);
        // OPEN without TRUNCATE overwrites in place: "NEW" replaces the first 3 of 16 bytes, which
        // leaves "NEWg old content".
        f.write("NEW", 3);
    }
    EXPECT_EQ("NEWg old content", readFile("t"));
    {
        // TRUNCATE alone opens the existing file and empties it.
        File f(path("t"), File::WRITE, File::TRUNCATE);
        f.write("x", 1);
    }
    EXPECT_EQ("x", readFile("t"));
    // OPEN does not create the file, so a missing file gives ENOENT.
    FileException e = catchFileException([&] { File f(path("new"), File::WRITE, File::OPEN); });
    EXPECT_EQ(ENOENT, e.errCode());
}

TEST_F(FileTest, WholeReadOfEmptyAndLargeFiles) {
    writeFile("empty", "");
    EXPECT_EQ("", readFile("empty"));

    const std::string big = pattern(300000);
    writeFile("big", big);
    EXPECT_EQ(big, readFile("big"));
}

// Reading a write-only File and writing a read-only one throw fixed texts with code 0 rather than
// a system errno.
TEST_F(FileTest, ReadAndWriteAgainstAccessGiveFixedTexts) {
    writeFile("f", "abc");
    {
        File w(path("f"), File::WRITE, File::OPEN);
        FileException e = catchFileException([&] { w.read(3); });
        EXPECT_EQ("Read error", e.what());
        EXPECT_EQ(0, e.errCode());
    }
    File r(path("f"), File::READ, File::OPEN);
    FileException e = catchFileException([&] { r.write("x", 1); });
    EXPECT_EQ("Write error", e.what());
    EXPECT_EQ(0, e.errCode());
}

// A negative position makes the seek fail with EINVAL, and File must throw rather than stay at the
// old offset.
TEST_F(FileTest, FailedSetPosThrowsInsteadOfStayingAtOldOffset) {
    File f(path("f"), File::RW, File::CREATE);
    f.write("abc", 3);
    FileException e = catchFileException([&] { f.setPos(-1); });
    EXPECT_EQ(EINVAL, e.errCode());
    EXPECT_EQ(Util::translateError(EINVAL), e.what());
}

// Runs in a death-test child: the file size limit is process-wide.
void writePastFileSizeLimit(const std::string& target) {
    // SIGXFSZ is ignored, so writing past the limit returns a short count instead of killing the
    // child. With the limit at 100 bytes, the 150-byte write at offset 0 writes only 100 bytes.
    // File must report this as "Disk full(?)" with code 0. Exit 0 means the right exception, 2 a
    // different one, and 3 none at all.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    File f(target, File::WRITE, File::CREATE | File::TRUNCATE);
    const std::string data(150, 'x');
    try {
        f.write(data);
    } catch (const FileException& e) {
        ::_exit(e.what() == "Disk full(?)" && e.errCode() == 0 ? 0 : 2);
    }
    ::_exit(3);
}

TEST_F(FileTest, ShortWriteReportsDiskFull) {
    EXPECT_EXIT(writePastFileSizeLimit(path("limited")), testing::ExitedWithCode(0), "");
}

TEST_F(FileTest, StatusHelpers) {
    writeFile("f", "12345");
    ASSERT_EQ(0, ::mkdir(path("d").c_str(), 0700));
    ASSERT_EQ(0, ::symlink(path("d").c_str(), path("ld").c_str()));

    EXPECT_EQ(5, File::getSize(path("f")));
    EXPECT_EQ(-1, File::getSize(path("missing")));
    EXPECT_TRUE(File::exists(path("f")));
    EXPECT_TRUE(File::exists(path("d")));
    EXPECT_FALSE(File::exists(path("missing")));
    EXPECT_TRUE(File::isDirectory(path("d")));
    EXPECT_TRUE(File::isDirectory(path("ld")));
    EXPECT_FALSE(File::isDirectory(path("f")));
    EXPECT_FALSE(File::isDirectory(path("missing")));
}

// times[0] is the access time and times[1] the modification time. The seconds 2^32 + 1234 come
// back modulo 2^32 as 1234.
TEST_F(FileTest, LastModifiedIsSecondsModulo2To32) {
    writeFile("f", "x");
    const long long beyond32Bits = 4294967296LL + 1234;
    timeval times[2] = {{1000, 0}, {static_cast<time_t>(beyond32Bits), 500000}};
    ASSERT_EQ(0, ::utimes(path("f").c_str(), times));
    File f(path("f"), File::READ, File::OPEN);
    EXPECT_EQ(1234u, f.getLastModified());
}

// Folders are made up to the last '/', so a trailing file name is left uncreated.
TEST_F(FileTest, EnsureDirectoryMakesFoldersUpToLastSlash) {
    File::ensureDirectory(path("a/b/c/"));
    EXPECT_TRUE(File::isDirectory(path("a/b/c")));

    File::ensureDirectory(path("x/y/file.txt"));
    EXPECT_TRUE(File::isDirectory(path("x/y")));
    EXPECT_FALSE(File::exists(path("x/y/file.txt")));

    // Existing folders and a file in the way are ignored, not thrown.
    writeFile("plain", "");
    File::ensureDirectory(path("a/b/c/"));
    File::ensureDirectory(path("plain/sub/"));
    EXPECT_FALSE(File::exists(path("plain/sub")));
}

// On failure, the message is the source path followed directly by translateError's text, and the
// target is left as it was.
TEST_F(FileTest, RenameReplacesTargetAndReportsSourceOnFailure) {
    writeFile("src", "new");
    writeFile("dst", "old and longer");
    File::renameFile(path("src"), path("dst"));
    EXPECT_FALSE(File::exists(path("src")));
    EXPECT_EQ("new", readFile("dst"));

    FileException e = catchFileException([&] { File::renameFile(path("gone"), path("dst")); });
    EXPECT_EQ(path("gone") + Util::translateError(ENOENT), e.what());
    EXPECT_EQ(ENOENT, e.errCode());
    EXPECT_EQ("new", readFile("dst"));
}

// /dev/shm is used only when it is writable and on another device than the temp dir. The system's
// rename then fails with EXDEV, and File must copy the file and delete the source.
TEST_F(FileTest, RenameAcrossFileSystemsCopiesAndDeletes) {
    struct stat here, shm;
    if (::stat(tmp.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second writable file system next to the temp dir";

    char shmDir[] = "/dev/shm/velmo-file-test-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(shmDir));
    const std::string source = std::string(shmDir) + "/src";
    const std::string content = pattern(100000);
    {
        File f(source, File::WRITE, File::CREATE);
        f.write(content);
    }
    File::renameFile(source, path("moved"));
    EXPECT_FALSE(File::exists(source));
    EXPECT_EQ(content, readFile("moved"));
    ::rmdir(shmDir);
}

// The source is two full 64 KiB pieces plus 17 bytes. The target starts longer, at 3*65536 bytes,
// so it must also be truncated.
TEST_F(FileTest, CopyFileCopiesAllChunksAndTruncatesTarget) {
    const std::string content = pattern(65536 * 2 + 17);
    writeFile("src", content);
    writeFile("dst", pattern(65536 * 3));
    File::copyFile(path("src"), path("dst"));
    EXPECT_EQ(content, readFile("dst"));
    EXPECT_EQ(content, readFile("src"));

    writeFile("empty", "");
    File::copyFile(path("empty"), path("dst"));
    EXPECT_EQ("", readFile("dst"));

    // A missing source must not leave an empty target behind.
    FileException e = catchFileException([&] { File::copyFile(path("missing"), path("dst2")); });
    EXPECT_EQ(ENOENT, e.errCode());
    EXPECT_FALSE(File::exists(path("dst2")));
}

TEST_F(FileTest, DeleteFile) {
    writeFile("f", "x");
    File::deleteFile(path("f"));
    EXPECT_FALSE(File::exists(path("f")));
    FileException e = catchFileException([&] { File::deleteFile(path("f")); });
    EXPECT_EQ(Util::translateError(ENOENT), e.what());
    EXPECT_EQ(ENOENT, e.errCode());
}

// Sorted, because the order in which findFiles returns entries is not part of the check.
std::vector<std::string> sortedPaths(const std::vector<Path>& paths) {
    std::vector<std::string> out;
    for (const Path& p : paths)
        out.push_back(p.internalPath());
    std::sort(out.begin(), out.end());
    return out;
}

// Hidden names are listed and a link to a folder counts as a folder with a trailing '/'. The
// expected lists hold no "." or ".." entries, and the pattern matches against the whole name.
TEST_F(FileTest, FindFilesListsMatchingEntriesAsFilesOrFolders) {
    writeFile("a.txt", "");
    writeFile("b.avi", "");
    writeFile(".hidden.txt", "");
    ASSERT_EQ(0, ::mkdir(path("sub").c_str(), 0700));
    ASSERT_EQ(0, ::symlink(path("sub").c_str(), path("linked.txt").c_str()));
    const Path folder(tmp.path(), Path::TYPE_DIR);
    const std::string base = folder.internalPath();

    std::vector<Path> all = File::findFiles(folder, "*");
    EXPECT_EQ((std::vector<std::string>{base + ".hidden.txt", base + "a.txt", base + "b.avi",
                                        base + "linked.txt/", base + "sub/"}),
              sortedPaths(all));
    for (const Path& p : all) {
        bool isFolder = p.internalPath().back() == '/';
        EXPECT_EQ(isFolder ? Path::TYPE_DIR : Path::TYPE_FILE, p.type()) << p.internalPath();
    }

    EXPECT_EQ((std::vector<std::string>{base + ".hidden.txt", base + "a.txt", base + "linked.txt/"}),
              sortedPaths(File::findFiles(folder, "*.txt")));
    EXPECT_TRUE(File::findFiles(folder, "nothing-*").empty());
}

// Runs in a death-test child, which may drop root for good. _exit skips the
// leak check at exit, which cannot read /proc once root is dropped.
void findFilesAsNobody(const Path& folder) {
    const uid_t nobody = 65534;
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
        ::_exit(4);
    try {
        File::findFiles(folder, "*");
    } catch (const FileException& e) {
        ::_exit(e.what() == "Access denied" && e.errCode() == 0 ? 0 : 2);
    }
    ::_exit(3);
}

TEST_F(FileTest, FindFilesErrors) {
    const Path missing(path("missing"), Path::TYPE_DIR);
    FileException e = catchFileException([&] { File::findFiles(missing, "*"); });
    EXPECT_EQ(Util::translateError(ENOENT), e.what());
    EXPECT_EQ(ENOENT, e.errCode());

    // Mode 0000 makes the folder unreadable to any user but root.
    ASSERT_EQ(0, ::mkdir(path("locked").c_str(), 0000));
    const Path locked(path("locked"), Path::TYPE_DIR);
    if (::geteuid() == 0) {
        // Root ignores folder permissions; check as an ordinary user instead.
        ASSERT_EQ(0, ::chmod(tmp.path().c_str(), 0711));
        EXPECT_EXIT(findFilesAsNobody(locked), testing::ExitedWithCode(0), "");
        return;
    }
    FileException denied = catchFileException([&] { File::findFiles(locked, "*"); });
    EXPECT_EQ("Access denied", denied.what());
    EXPECT_EQ(0, denied.errCode());
}

} // namespace

// Another program holds a lease on a file (a file server's oplock): an open
// of it, which the kernel would hold until the lease is given up or the
// lease-break time (45 s) has passed, is refused at once instead, so that
// no thread waits on another program (the loop opens a file for an upload).
TEST_F(FileTest, AFileUnderAnotherProgramsLeaseIsRefusedNotWaitedFor) {
    // Each opener runs on its own thread against a file on which this process holds a write lease.
    // The main thread waits up to 10 s, then gives the lease up so that an open still blocked can
    // end before the join. An open must throw with EWOULDBLOCK, the errno a non-blocking open gets
    // from a file under a lease.
    struct Opener {
        const char* name;
        std::function<void(const std::string&)> open;
    };
    const Opener openers[] = {
        {"File for reading", [](const std::string& p) { File f(p, File::READ, File::OPEN); }},
        {"File::openResolved", [](const std::string& p) { File::openResolved(p); }},
        {"File for writing", [](const std::string& p) { File f(p, File::RW, File::OPEN); }},
        {"File for writing, no link followed",
         [](const std::string& p) { File f(p, File::RW, File::OPEN | File::NO_FOLLOW); }},
    };
    // The kernel tells the lease's holder with SIGIO, which would end the test.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(0, ::sigaction(SIGIO, &ignore, &previous));
    for (const Opener& opener : openers) {
        SCOPED_TRACE(opener.name);
        const std::string leased = File::realPath(tmp.path()) + "/leased.bin";
        ::unlink(leased.c_str());
        writeFile("leased.bin", "bytes");
        const int holder = ::open(leased.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_NE(-1, holder);
        // A write lease is granted only while no other descriptor has the file open, so
        // writeFile's File must already be closed here.
        ASSERT_EQ(0, ::fcntl(holder, F_SETLEASE, F_WRLCK)) << std::strerror(errno);
        std::promise<void> opened;
        std::future<void> done = opened.get_future();
        // Read once the thread is joined.
        bool refused = false;
        int refusal = 0;
        std::thread opening([&] {
            try {
                opener.open(leased);
            } catch (const FileException& e) {
                refused = true;
                refusal = e.errCode();
            }
            opened.set_value();
        });
        // The 10 s bound is far below the 45 s lease-break time, so an open that waits on the
        // lease leaves answered false.
        const bool answered = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        ::fcntl(holder, F_SETLEASE, F_UNLCK);
        ::close(holder);
        opening.join();
        EXPECT_TRUE(answered) << "the open waited for the lease to be given up";
        EXPECT_TRUE(refused) << "the file under the lease was opened";
        EXPECT_EQ(EWOULDBLOCK, refusal) << std::strerror(refusal);
    }
    ::sigaction(SIGIO, &previous, nullptr);
}

// Where /proc is not mounted (a chroot, a sandbox) the engine still reads
// and writes its files, with the same refusals: each case runs in a child
// process of a mount namespace of its own with /proc unmounted, and
// reports what went wrong through a pipe. The last cases put another file
// at the name between the look at it and the open (the second open of the
// name), which must be refused, and not truncated.
TEST_F(FileTest, OpensWithoutProcRefuseWhatTheyRefuseWithIt) {
    // dir is resolved, so openResolved gets paths with no links in their folders.
    const std::string dir = File::realPath(tmp.path()) + "/";
    auto write = [](const std::string& p, const std::string& bytes) {
        File f(p, File::WRITE, File::CREATE | File::TRUNCATE);
        f.write(bytes);
    };
    auto read = [](const std::string& p) { return File(p, File::READ, File::OPEN).read(); };
    auto errorOf = [](const std::function<void()>& open) -> std::string {
        try {
            open();
        } catch (const FileException& e) {
            return e.what();
        }
        return "opened";
    };
    // Puts what aMake makes at aPath in the instant before its second open.
    auto swapBeforeReopen = [](const std::string& aPath, std::function<void(const std::string&)> aMake) {
        // The swap runs just before the second open of aPath. The new thing is made beside the
        // name and renamed over it, so the name changes in one step.
        failing_syscalls::beforeOpen(aPath, 2, [aPath, aMake] {
            aMake(aPath + ".new");
            ::rename((aPath + ".new").c_str(), aPath.c_str());
        });
    };
    auto fifo = [](const std::string& p) { ::mkfifo(p.c_str(), 0600); };
    auto other = [&](const std::string& p) { write(p, "other"); };
    // An open with NO_FOLLOW on a final link must fail with the system's ELOOP text.
    const std::string loop = Util::translateError(ELOOP);

    struct Case {
        const char* what;
        std::function<std::string()> run; // "" when right, else what went wrong
    };
    const Case cases[] = {
        {"a regular file is read", [&] {
             write(dir + "a", "bytes");
             return read(dir + "a") == "bytes" ? "" : "read " + read(dir + "a");
         }},
        {"a final link is followed for reading", [&] {
             write(dir + "b", "linked");
             ::symlink((dir + "b").c_str(), (dir + "b-link").c_str());
             return read(dir + "b-link") == "linked" ? "" : "read " + read(dir + "b-link");
         }},
        {"a FIFO is refused", [&] {
             fifo(dir + "c");
             const std::string e = errorOf([&] { read(dir + "c"); });
             return e == "Invalid file type" ? "" : e;
         }},
        {"a file is written over and truncated", [&] {
             write(dir + "d", "long old bytes");
             write(dir + "d", "new");
             return read(dir + "d") == "new" ? "" : "read " + read(dir + "d");
         }},
        {"a final link is refused with NO_FOLLOW", [&] {
             write(dir + "e", "kept");
             ::symlink((dir + "e").c_str(), (dir + "e-link").c_str());
             const std::string e =
                 errorOf([&] { File f(dir + "e-link", File::RW, File::OPEN | File::NO_FOLLOW); });
             return e == loop && read(dir + "e") == "kept" ? "" : e;
         }},
        {"a resolved path is read, a link there refused", [&] {
             write(dir + "f", "resolved");
             ::symlink((dir + "f").c_str(), (dir + "f-link").c_str());
             if (File::openResolved(dir + "f")->read() != "resolved")
                 return std::string("the resolved file was not read");
             const std::string e = errorOf([&] { File::openResolved(dir + "f-link"); });
             return e == "opened" ? std::string("the link was followed") : std::string();
         }},
        {"a FIFO put at the name meanwhile is refused, not waited on", [&] {
             write(dir + "g", "bytes");
             swapBeforeReopen(dir + "g", fifo);
             const std::string e = errorOf([&] { read(dir + "g"); });
             failing_syscalls::disarm();
             return e == "Invalid file type" ? "" : e;
         }},
        {"another file put at the name meanwhile is refused and not truncated", [&] {
             write(dir + "h", "bytes");
             swapBeforeReopen(dir + "h", other);
             const std::string e =
                 errorOf([&] { File f(dir + "h", File::WRITE, File::OPEN | File::TRUNCATE); });
             failing_syscalls::disarm();
             // Both conditions are required: the open is refused as replaced, and the new file's
             // "other" is left whole rather than truncated.
             return e == "The file was replaced while it was opened" && read(dir + "h") == "other"
                        ? ""
                        : e + ", it holds " + read(dir + "h");
         }},
    };

    // The child writes its findings to report[1] and leaves with _exit, and the parent reads until
    // end of file.
    int report[2];
    ASSERT_EQ(0, ::pipe(report));
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        ::close(report[0]);
        std::string problems;
        // unshare gives the child its own mount namespace. Making / private recursively keeps the
        // unmount from reaching the parent, and a detached unmount then removes /proc. If any step
        // fails, as it does without the rights to do so, the child reports SKIP.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::umount2("/proc", MNT_DETACH) != 0) {
            problems = "SKIP";
        } else if (::access("/proc/self/fd", F_OK) == 0) {
            problems = "/proc is still there";
        } else {
            for (const Case& c : cases) {
                const std::string wrong = c.run();
                if (!wrong.empty())
                    problems += std::string(c.what) + ": " + wrong + "\n";
            }
        }
        const ssize_t ignored = ::write(report[1], problems.data(), problems.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(report[1]);
    // The parent closed its copy of the write end first; otherwise read would never see end of
    // file.
    std::string problems;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(report[0], buffer, sizeof(buffer))) > 0)
        problems.append(buffer, static_cast<size_t>(got));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // A child ended by a signal may have sent an incomplete report, so the test stops here.
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (problems == "SKIP")
        GTEST_SKIP() << "needs root: a mount namespace with /proc unmounted";
    EXPECT_EQ("", problems);
}
