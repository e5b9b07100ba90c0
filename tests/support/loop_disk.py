"""Disks that fail under a running engine, for the tests of the download
folder's faults: an ext4 image mounted through a loop device that can be
frozen (fsfreeze: every write waits), shut down (EXT4_IOC_SHUTDOWN: every
call fails with EIO), turned read-only by a file system error (mounted with
errors=remount-ro), and repaired (e2fsck) and mounted again; and what such a
test needs around it: a mount namespace of its own and a loopback-only
network namespace, a watchdog that thaws the disk and cleans up when the
test process is gone, and the engine's threads as the kernel sees them (a
thread in state "D" waits for the disk).

A test that uses it runs enter_namespaces() first; everything it mounts is
then seen by nobody else and goes with the namespace.

Shared by tests/downloads/hung_disk_test.py and disk_faults_test.py.
"""

import fcntl
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import time

from child_processes import BenchError, wait_until

SKIP = 77
MIB = 1 << 20
# The mount namespace the script was started in, once it runs in its own.
OUTER_NAMESPACE = "VELMO_DISK_TEST_OUTER_MOUNT_NAMESPACE"
# The watchdog thaws the disk once it has been frozen for this long, should
# the test process be stuck; far above what a frozen step of a test takes.
FROZEN_LIMIT_SECONDS = 180
IMAGE_BYTES = 128 * MIB
TOOLS = ("mount", "umount", "losetup", "fsfreeze", "mkfs.ext4", "unshare", "ip")
# <linux/ext4.h>: EXT4_IOC_SHUTDOWN, _IOR('X', 125, __u32), and the flag
# flags that shut the file system down after flushing its journal, or
# without flushing it first.
EXT4_IOC_SHUTDOWN = 0x8004587D
EXT4_GOING_FLAGS_LOGFLUSH = 1
EXT4_GOING_FLAGS_NOLOGFLUSH = 2


class Interrupted(BaseException):
    """A signal asked this process to end; the way out still thaws the disk."""


class LoopDeviceUnavailable(Exception):
    pass


def end_on_signal(number, _frame):
    raise Interrupted("signal %d" % number)


def end_on_stop_signals():
    """SIGTERM, SIGINT and SIGHUP raise Interrupted, so that the test's way
    out (its finally blocks) thaws and unmounts."""
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, end_on_signal)


def why_not_runnable(tools=TOOLS):
    if os.geteuid() != 0:
        return "needs root (mount, losetup, fsfreeze)"
    for tool in tools:
        if not shutil.which(tool):
            return "%s is not installed" % tool
    if not os.path.exists("/dev/loop-control"):
        return "no loop devices (/dev/loop-control is missing)"
    return None


def enter_namespaces():
    """Runs this script again in a mount namespace of its own and a network
    namespace with only loopback; returns there."""
    outer = os.environ.get(OUTER_NAMESPACE)
    if outer:
        if os.readlink("/proc/self/ns/mnt") == outer:
            sys.exit("not in a mount namespace of the test's own")
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    environment = dict(os.environ, **{OUTER_NAMESPACE: os.readlink("/proc/self/ns/mnt")})
    command = ["unshare", "--mount", "--net", "--propagation", "private", "--",
               sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    os.execvpe("unshare", command, environment)


def begin(doc, skip_reason):
    """The start every script of these tests shares: its usage (doc) when
    the host program is not named, ctest's skip status with skip_reason
    (why_not_runnable's answer, or None), else into the namespaces, with the
    stop signals ending it through its way out."""
    if len(sys.argv) < 2:
        sys.exit(doc)
    if skip_reason:
        print("skipped: " + skip_reason)
        sys.exit(SKIP)
    enter_namespaces()
    end_on_stop_signals()


def thaw(mount_point):
    # Fails harmlessly when the disk is not frozen.
    subprocess.run(["fsfreeze", "-u", mount_point], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def processes_of_this_mount_namespace():
    """Every other process in this process's mount namespace: the namespace
    is the test's own, so each of them was started by the test."""
    own = os.readlink("/proc/self/ns/mnt")
    if own == os.environ.get(OUTER_NAMESPACE):
        return []  # not a namespace of the test's own after all
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) != os.getpid():
            try:
                if os.readlink("/proc/%s/ns/mnt" % name) == own:
                    found.append(int(name))
            except OSError:
                pass  # gone meanwhile
    return found


def end_processes(pids, seconds=10):
    for number in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, number)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and any(os.path.exists("/proc/%d" % pid) for pid in pids):
            time.sleep(0.1)


def detach_loop_devices(image):
    # "mount -o loop" detaches the device at the unmount; this is for a
    # device still held.
    devices = subprocess.run(["losetup", "-n", "-O", "NAME", "-j", image],
                             stdout=subprocess.PIPE).stdout.decode().split()
    for device in devices:
        subprocess.run(["losetup", "-d", device])


class Watchdog:
    """A child in a session of its own (a kill of the test's process group
    does not reach it). While the test runs it thaws the disk once it has
    been frozen for longer than frozen_limit seconds. When the test process
    has gone without saying so (killed), it thaws the disk, ends whatever
    the test started, unmounts the disk and detaches its loop device."""

    def __init__(self, mount_point, image, frozen_limit=FROZEN_LIMIT_SECONDS):
        read_end, self.pipe = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            status = 1
            try:
                os.close(self.pipe)
                os.setsid()
                if self.watch(read_end, mount_point, frozen_limit):
                    end_processes(processes_of_this_mount_namespace())
                    subprocess.run(["umount", "-l", mount_point], stderr=subprocess.DEVNULL)
                    detach_loop_devices(image)
                status = 0
            finally:
                os._exit(status)
        os.close(read_end)

    @staticmethod
    def watch(read_end, mount_point, frozen_limit):
        """True when the test process has gone without saying so."""
        deadline = None
        pending = b""
        while True:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            if not select.select([read_end], [], [], left)[0]:
                thaw(mount_point)
                print("watchdog: the disk stayed frozen for %d s; thawed it" % frozen_limit,
                      file=sys.stderr, flush=True)
                deadline = None
                continue
            data = os.read(read_end, 256)
            if not data:
                thaw(mount_point)
                return True
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                if line == b"frozen":
                    deadline = time.monotonic() + frozen_limit
                elif line == b"thawed":
                    deadline = None
                elif line == b"end":
                    return False

    def tell(self, line):
        os.write(self.pipe, line.encode() + b"\n")

    def end(self):
        self.tell("end")
        os.close(self.pipe)
        os.waitpid(self.pid, 0)


# The file systems a disk can have, what makes one and the smallest image
# it takes (XFS refuses less than 300 MiB; the images are sparse).
MAKE_FILE_SYSTEM = {
    "ext4": (["mkfs.ext4", "-q", "-F"], IMAGE_BYTES),
    "xfs": (["mkfs.xfs", "-q", "-f"], 320 * MIB),
    "ntfs": (["mkntfs", "-q", "-F", "-f"], IMAGE_BYTES),
}


class LoopDisk:
    """An image in work (ext4, or file_system "xfs" or "ntfs"), mounted
    through a loop device in this mount namespace; NTFS through ntfs-3g
    (FUSE, "fuseblk"), as desktops mount it. freeze() makes every write to an ext4 or
    XFS disk wait until thaw(); shut_down() and fail_read_only() kill an
    ext4 one; remount() turns it read-only and back; unmount() and
    repair_and_mount() bring it back at the same path. mount_options go to
    every mount (e.g. "errors=remount-ro", which fail_read_only needs)."""

    def __init__(self, work, mount_options=(), name="disk", file_system="ext4"):
        self.image = os.path.join(work, name + ".img")
        self.mount_point = os.path.join(work, name)
        self.file_system = file_system
        self.options = ",".join(("loop",) + tuple(mount_options))
        self.frozen = False
        os.makedirs(self.mount_point)
        make, size = MAKE_FILE_SYSTEM[file_system]
        with open(self.image, "wb") as image:
            image.truncate(size)
        subprocess.run(make + [self.image], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.watchdog = Watchdog(self.mount_point, self.image)
        mounted = self.mount()
        if mounted.returncode != 0:
            self.watchdog.end()
            raise LoopDeviceUnavailable(mounted.stdout.decode(errors="replace").strip())

    def mount(self, device=None):
        """Through a free loop device, or the loop device named (which must
        be free); the device goes with the unmount."""
        options = self.options if not device else self.options.replace("loop", "loop=" + device, 1)
        kind = ["-t", "ntfs-3g"] if self.file_system == "ntfs" else []
        return subprocess.run(["mount"] + kind + ["-o", options, self.image, self.mount_point],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def device(self):
        """The loop device's name ("loop3"), as /sys/fs/ext4 names it."""
        source = subprocess.run(["findmnt", "-n", "-o", "SOURCE", "--mountpoint", self.mount_point],
                                stdout=subprocess.PIPE, check=True).stdout.decode().strip()
        return os.path.basename(source)

    def freeze(self):
        # Armed first: a freeze cut short by a signal is thawed all the same.
        self.watchdog.tell("frozen")
        self.frozen = True
        subprocess.run(["fsfreeze", "-f", self.mount_point], check=True)

    def thaw(self):
        if self.frozen:
            thaw(self.mount_point)
            self.frozen = False
            self.watchdog.tell("thawed")

    def shut_down(self, keep_journal=False):
        """Every call on the file system fails with EIO from now on; what
        was not on the disk yet (the journal included, unless keep_journal:
        then every change made so far is kept) is lost."""
        flags = EXT4_GOING_FLAGS_LOGFLUSH if keep_journal else EXT4_GOING_FLAGS_NOLOGFLUSH
        fd = os.open(self.mount_point, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.ioctl(fd, EXT4_IOC_SHUTDOWN, struct.pack("I", flags))
        finally:
            os.close(fd)

    def fail_read_only(self):
        """A file system error, which a disk mounted with
        errors=remount-ro answers by turning read-only."""
        with open("/sys/fs/ext4/%s/trigger_fs_error" % self.device(), "w") as trigger:
            trigger.write("1")

    def remount(self, read_only):
        """Turned read-only (every write and creation fails with EROFS; a
        file open for writing makes it fail) or writable again, in place."""
        subprocess.run(["mount", "-o", "remount,%s" % ("ro" if read_only else "rw"), self.mount_point],
                       check=True)

    def unmount(self):
        """A plain unmount (not a lazy one): False while anything holds a
        file there."""
        return subprocess.run(["umount", self.mount_point], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def repair_and_mount(self):
        """e2fsck on the unmounted image, then mounted again at the same path
        (through a new loop device)."""
        checked = subprocess.run(["e2fsck", "-fy", self.image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        # 1: errors corrected; 2: corrected, reboot wanted (not for an image).
        if checked.returncode not in (0, 1, 2):
            raise BenchError("e2fsck -fy %s ended with %d:\n%s"
                             % (self.image, checked.returncode, checked.stdout.decode(errors="replace")))
        mounted = self.mount()
        if mounted.returncode != 0:
            raise BenchError("mounting %s again failed: %s" % (self.image, mounted.stdout.decode(errors="replace")))

    def close(self):
        """Thaws, unmounts and detaches the loop device."""
        self.thaw()
        try:
            wait_until(lambda: subprocess.run(["umount", self.mount_point], stderr=subprocess.DEVNULL)
                       .returncode == 0 or not os.path.ismount(self.mount_point),
                       30, "the disk to unmount", interval=0.2)
        except BenchError:
            subprocess.run(["umount", "-l", self.mount_point])
        detach_loop_devices(self.image)
        self.watchdog.end()


def engine_threads(pid):
    """(thread id, name, state letter, kernel wait channel) of each thread."""
    threads = []
    for tid in sorted(os.listdir("/proc/%d/task" % pid), key=int):
        folder = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(folder + "stat") as stat:
                head, tail = stat.read().rsplit(")", 1)
            with open(folder + "wchan") as wchan:
                channel = wchan.read().strip()
        except OSError:
            continue  # the thread ended
        threads.append((int(tid), head.split("(", 1)[1], tail.split()[0], channel))
    return threads


def threads_waiting_for_disk(pid):
    return [thread for thread in engine_threads(pid) if thread[2] == "D"]


def thread_report(pid):
    """Each thread of the process with its state and kernel stack: a loop
    waiting for a frozen disk shows the call it waits in."""
    lines = []
    try:
        threads = engine_threads(pid)
    except OSError:
        return "(process %d is gone)" % pid
    for tid, name, state, channel in threads:
        lines.append("thread %d (%s) state %s in %s" % (tid, name, state, channel or "-"))
        try:
            with open("/proc/%d/task/%d/stack" % (pid, tid)) as stack:
                lines += ["    " + frame for frame in stack.read().splitlines()]
        except OSError:
            pass
    return "\n".join(lines)


def descriptors_under(pid, folder):
    """The process's open files under folder, as /proc/<pid>/fd shows them."""
    prefix = os.path.join(folder, "")
    found = []
    fds = "/proc/%d/fd" % pid
    for name in os.listdir(fds):
        try:
            target = os.readlink(os.path.join(fds, name))
        except OSError:
            continue  # closed meanwhile
        if target.startswith(prefix):
            found.append("%s -> %s" % (name, target))
    return found
