"""A small tmpfs with few inodes in the test's own mount namespace (see
loop_disk.enter_namespaces): once use_up_inodes() has filled it with empty
files, creating a file there fails with ENOSPC while writes into files that
exist go on; free_one_inode() lets one more file be made. use_up_space()
fills its bytes instead, so that a write into a file there fails with
ENOSPC, until free_space(). Used by tests/downloads/disk_faults_test.py.
"""

import errno
import os
import subprocess

from child_processes import BenchError


class InodeTmpfs:
    """Mounted at <work>/<name>; the filler files go to its "filler/"."""

    def __init__(self, work, inodes, size_bytes, name="tmpfs"):
        self.mount_point = os.path.join(work, name)
        os.makedirs(self.mount_point)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,nr_inodes=%d,mode=0755" % (size_bytes, inodes),
                        name, self.mount_point], check=True)
        self.inodes = inodes
        self.filler = os.path.join(self.mount_point, "filler")
        os.mkdir(self.filler)
        self.fillers = []

    def use_up_inodes(self):
        """Makes empty files until the next one fails with ENOSPC; returns
        how many were made."""
        while len(self.fillers) <= self.inodes:
            path = os.path.join(self.filler, "%d" % len(self.fillers))
            try:
                os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
                return len(self.fillers)
            self.fillers.append(path)
        raise BenchError("%s took more than %d files" % (self.mount_point, self.inodes))

    def use_up_space(self, room=0):
        """Fills what is left of its size with one file, then gives `room`
        bytes of it back; returns the file's bytes."""
        self.space_filler = os.path.join(self.filler, "space")
        written = fill_until_full(self.space_filler)
        if room:
            os.truncate(self.space_filler, max(0, written - room))
        return os.path.getsize(self.space_filler)

    def free_space(self):
        os.unlink(self.space_filler)

    def free_one_inode(self):
        os.unlink(self.fillers.pop())

    def close(self):
        subprocess.run(["umount", "-l", self.mount_point], stderr=subprocess.DEVNULL)


FILL_BLOCK = 1024 * 1024


def fill_until_full(path):
    """Writes path until its file system has no byte left (ENOSPC), and
    syncs it; returns the bytes written. Another writer on that file system
    meets ENOSPC from then on, until the file is removed."""
    block = b"\0" * FILL_BLOCK
    written = 0
    with open(path, "wb", buffering=0) as filler:
        while True:
            try:
                written += filler.write(block)
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
                break
        try:
            os.fsync(filler.fileno())
        except OSError as error:
            if error.errno != errno.ENOSPC:
                raise
    return written
