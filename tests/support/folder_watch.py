"""Names that appear in a folder, as the kernel tells them (inotify), so
that a test can act the instant a program renames or makes a file there:
stop or kill it before its next step, which a poll would often miss.

Used by tests/downloads/disk_faults_test.py.
"""

import ctypes
import ctypes.util
import os
import select
import struct
import time

IN_CLOEXEC = 0o2000000
IN_NONBLOCK = 0o4000
IN_CREATE = 0x100
IN_MOVED_TO = 0x80
EVENT_HEADER = struct.Struct("iIII")

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)


def _real_time():
    """The calling thread under SCHED_FIFO; False when not allowed."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(50))
        return True
    except (OSError, AttributeError):
        return False


class FolderWatch:
    """Watches one folder from its making on. wait_for(name) returns once
    a file of that name has been made or moved in since, then acts at once
    when given an action; names seen meanwhile are kept."""

    def __init__(self, folder):
        self.fd = _libc.inotify_init1(IN_CLOEXEC | IN_NONBLOCK)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if _libc.inotify_add_watch(self.fd, os.fsencode(folder), IN_CREATE | IN_MOVED_TO) < 0:
            error = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(error, "inotify_add_watch %s" % folder)
        self.seen = set()

    def wait_for(self, name, seconds, action=None):
        """True once `name` appeared (action, when given, is run at once,
        before anything else); False when it did not within seconds.

        With an action, the waiting thread runs under the real-time
        scheduler meanwhile (as root), so that a busy machine does not make
        it miss the moment: it runs the instant the kernel wakes it, not
        once a core is free."""
        urgent = action is not None and _real_time()
        try:
            deadline = time.monotonic() + seconds
            while name not in self.seen:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                    return False
                self.read_events()
            if action:
                action()
            return True
        finally:
            if urgent:
                os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))

    def read_events(self):
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return
        offset = 0
        while offset + EVENT_HEADER.size <= len(data):
            _, _, _, length = EVENT_HEADER.unpack_from(data, offset)
            offset += EVENT_HEADER.size
            self.seen.add(os.fsdecode(data[offset:offset + length].rstrip(b"\0")))
            offset += length

    def close(self):
        os.close(self.fd)
