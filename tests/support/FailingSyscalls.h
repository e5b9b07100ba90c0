#pragma once

#include <functional>
#include <string>

// Makes one system call of the test program fail once, as a disk that is
// full or failing would: the next calls of a kind on a file whose path
// contains a marker are counted, and the one armed fails with the errno
// given; every other call goes to the C library. The program's own
// definitions of these calls stand in for the C library's (the engine is
// linked in statically), so the engine's write and sync threads meet them
// too. Arm and disarm while no such call is under way.
namespace failing_syscalls {

// OPENAT2: the openat2 system call (through syscall), by its path; a
// sandbox that does not know it refuses it with ENOSYS or EPERM.
// FOLDER_FSYNC: fsync of a folder whose path (without a trailing "/")
// ends with the marker; the files in it do not count.
enum Call { PWRITE, FDATASYNC, RENAME, OPENAT2, FOLDER_FSYNC };

// The aNth call (1 = the next) of aCall on a path containing aMarker
// fails with aErrno; the counts start again.
void arm(Call aCall, const std::string& aMarker, int aNth, int aErrno);
void disarm();
// Whether the armed failure has happened.
bool fired();

// Another program's step, run once just before the aNth rename (rename or
// renameat2, 1 = the next) onto a path containing aMarker; until disarm.
void beforeRename(const std::string& aMarker, int aNth, std::function<void()> aStep);
// Another program's step, run once just before the aNth open (open,
// openat; 1 = the next) of a path containing aMarker; until disarm.
void beforeOpen(const std::string& aMarker, int aNth, std::function<void()> aStep);
// Renames onto paths containing aMarker behave as on a file system that
// cannot refuse to replace nor swap (renameat2 with flags: EINVAL) and
// whose rename refuses to replace (EEXIST when the target exists); until
// disarm.
void refuseReplacing(const std::string& aMarker);
// Renames onto paths containing aMarker behave as on a file system that
// knows no renameat2 flags (EINVAL) and whose plain rename replaces, as
// most network file systems do; until disarm.
void knowNoRenameFlags(const std::string& aMarker);

} // namespace failing_syscalls
