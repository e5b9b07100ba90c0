#!/usr/bin/python3
"""The download folder on a disk that hangs: the engine's loop must keep
answering the local API while every write into that folder waits.

    hung_disk_test.py TALVORN_HOST

The folder lies on an ext4 image mounted through a loop device, in one
case alone, in the other with the engine's home (its settings folder, the
queue and chunk state files), as with the default download folder. While
a real client (eiskaltdcpp-daemon on the test hub, its uploads throttled)
sends a file into it, the file system is frozen (fsfreeze), so that every
write, sync, creation and removal there waits. Still frozen, the API is
asked for its status and download list again and again, each on a new
connection, the download is paused and deleted, another one is added
into the frozen folder, and the status is asked after each: every answer
must come within ANSWER_SECONDS. With the engine's home on that disk, a
file (on another disk) is also shared by its TTH while frozen: the answer
must not wait for "share.xml" to be written. Thawed, the engine must still
run, the added download must complete byte-equal to the client's file, the
deleted download's ".part" must be gone, and the shared file must be in
"share.xml".

Needs root (mount, losetup, fsfreeze) and loop devices; without them it
ends at once with ctest's skip status. It runs itself in a mount
namespace of its own (nothing else sees the mount) and a loopback-only
network namespace. The disk is thawed on every way out: the normal end,
an exception, SIGTERM, SIGINT or SIGHUP, and a watchdog process in a
session of its own that thaws it once it has been frozen for
FROZEN_LIMIT_SECONDS, or when this process has gone, however it ended;
it then also ends what the test started, unmounts the disk and detaches
the loop device.
"""

import filecmp
import http.client
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import xml.etree.ElementTree as ElementTree

sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from child_processes import BenchError, Children, wait_until  # noqa: E402
from loopback_dc_peers import ENGINE_NICK, Daemon, Engine, Hub, tiger_tree_hash  # noqa: E402

SKIP = 77
# The mount namespace the script was started in, once it runs in its own.
OUTER_NAMESPACE = "VELMO_HUNG_DISK_OUTER_MOUNT_NAMESPACE"
MIB = 1 << 20
# An answer later than this means the loop waited for the disk: the disk
# stays frozen for far longer, while a busy machine answers well within it.
ANSWER_SECONDS = 2.0
# The watchdog thaws the disk once it has been frozen for this long, should
# this process be stuck; far above what the frozen part of the test takes.
FROZEN_LIMIT_SECONDS = 180
IMAGE_BYTES = 128 * MIB
PEER_NICK = "peer"
# The client's upload limit in KiB/s: the first download is still running
# when the disk freezes, the added one completes in seconds.
PEER_UPLOAD_KIB = 512
STATUS_ROUNDS = 10
TOOLS = ("mount", "umount", "losetup", "fsfreeze", "mkfs.ext4", "unshare", "ip")


class Interrupted(BaseException):
    """A signal asked this process to end; the way out still thaws the disk."""


class LoopDeviceUnavailable(Exception):
    pass


def step(started, what):
    print("  %6.1f s  %s" % (time.monotonic() - started, what), file=sys.stderr, flush=True)


def why_not_runnable():
    if os.geteuid() != 0:
        return "needs root (mount, losetup, fsfreeze)"
    for tool in TOOLS:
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
    been frozen for longer than FROZEN_LIMIT_SECONDS. When the test process
    has gone without saying so (killed), it thaws the disk, ends whatever
    the test started, unmounts the disk and detaches its loop device."""

    def __init__(self, mount_point, image):
        read_end, self.pipe = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            status = 1
            try:
                os.close(self.pipe)
                os.setsid()
                if self.watch(read_end, mount_point):
                    end_processes(processes_of_this_mount_namespace())
                    subprocess.run(["umount", "-l", mount_point], stderr=subprocess.DEVNULL)
                    detach_loop_devices(image)
                status = 0
            finally:
                os._exit(status)
        os.close(read_end)

    @staticmethod
    def watch(read_end, mount_point):
        """True when the test process has gone without saying so."""
        deadline = None
        pending = b""
        while True:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            if not select.select([read_end], [], [], left)[0]:
                thaw(mount_point)
                print("watchdog: the disk stayed frozen for %d s; thawed it" % FROZEN_LIMIT_SECONDS,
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
                    deadline = time.monotonic() + FROZEN_LIMIT_SECONDS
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


class LoopDisk:
    """An ext4 image in work, mounted through a loop device in this mount
    namespace; freeze() makes every write to it wait until thaw()."""

    def __init__(self, work):
        self.image = os.path.join(work, "disk.img")
        self.mount_point = os.path.join(work, "disk")
        self.frozen = False
        os.makedirs(self.mount_point)
        with open(self.image, "wb") as image:
            image.truncate(IMAGE_BYTES)
        subprocess.run(["mkfs.ext4", "-q", "-F", self.image], check=True)
        self.watchdog = Watchdog(self.mount_point, self.image)
        mounted = subprocess.run(["mount", "-o", "loop", self.image, self.mount_point],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if mounted.returncode != 0:
            self.watchdog.end()
            raise LoopDeviceUnavailable(mounted.stdout.decode(errors="replace").strip())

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

    def close(self):
        """Thaws, unmounts and detaches the loop device."""
        self.thaw()
        try:
            wait_until(lambda: subprocess.run(["umount", self.mount_point], stderr=subprocess.DEVNULL)
                       .returncode == 0, 30, "the disk to unmount", interval=0.2)
        except BenchError:
            subprocess.run(["umount", "-l", self.mount_point])
        detach_loop_devices(self.image)
        self.watchdog.end()


class SharedFile:
    def __init__(self, folder, name, size, seed):
        self.path = os.path.join(folder, name)
        self.name = name
        self.size = size
        generator = random.Random(seed)
        with open(self.path, "wb") as out:
            for offset in range(0, size, MIB):
                out.write(generator.randbytes(min(MIB, size - offset)))
        self.tth = tiger_tree_hash(self.path)

    def xt(self):
        return "xt=urn:tree:tiger:" + self.tth

    def magnet_query(self):
        return "%s&dn=%s&xl=%d" % (self.xt(), self.name, self.size)


class Api:
    """The engine's local API, each request on a new connection. frozen()
    bounds the answer to ANSWER_SECONDS and keeps the time it took."""

    def __init__(self, engine):
        self.engine = engine
        self.frozen_answers = []

    def get(self, target, seconds=60):
        separator = "&" if "?" in target else "?"
        connection = http.client.HTTPConnection("127.0.0.1", self.engine.port, timeout=seconds)
        try:
            connection.request("GET", target + separator + "auth_token=" + self.engine.token)
            answer = connection.getresponse()
            return answer.status, answer.read()
        finally:
            connection.close()

    def frozen(self, target, expected_status=200):
        started = time.monotonic()
        try:
            status, body = self.get(target, ANSWER_SECONDS)
        except (OSError, http.client.HTTPException) as error:
            raise AssertionError("%s: no answer within %.1f s while the disk was frozen (%s); the engine's "
                                 "threads:\n%s" % (target, ANSWER_SECONDS, error, thread_report(self.engine)))
        took = time.monotonic() - started
        self.frozen_answers.append((took, target))
        if took > ANSWER_SECONDS:
            raise AssertionError("%s took %.2f s while the disk was frozen; the engine's threads:\n%s"
                                 % (target, took, thread_report(self.engine)))
        if status != expected_status:
            raise AssertionError("%s answered %d, not %d: %r" % (target, status, expected_status, body[:300]))
        return body

    def slowest(self):
        return max(self.frozen_answers)

    def listed(self, path="/downloads/list"):
        status, body = self.get(path)
        if status != 200:
            raise AssertionError("%s answered %d" % (path, status))
        return downloads_by_tth(body)


def downloads_by_tth(body):
    return {entry.findtext("TTH"): entry for entry in ElementTree.fromstring(body).iter("Download")}


def saved_share_names(share_file):
    """The root names in "share.xml" (a folder's in its attribute, a file's
    as its text); none while it is missing or half there."""
    try:
        return {element.get("name") or element.text for element in ElementTree.parse(share_file).getroot()}
    except (OSError, ElementTree.ParseError):
        return set()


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


def thread_report(engine):
    """Each engine thread with its state and kernel stack: a loop waiting
    for the frozen disk shows the call it waits in."""
    lines = []
    for tid, name, state, channel in engine_threads(engine.process.pid):
        lines.append("thread %d (%s) state %s in %s" % (tid, name, state, channel or "-"))
        try:
            with open("/proc/%d/task/%d/stack" % (engine.process.pid, tid)) as stack:
                lines += ["    " + frame for frame in stack.read().splitlines()]
        except OSError:
            pass
    return "\n".join(lines)


# What lies on the disk that hangs besides the download folder: nothing,
# or the engine's home.
CASES = (("the download folder", False), ("the download folder and the engine's home", True))


def run_scenario(work, disk, children, host_program, home_on_disk):
    started = time.monotonic()
    share_dir = os.path.join(work, "peer-share") + "/"
    os.makedirs(share_dir)
    hung = SharedFile(share_dir, "hung.bin", 24 * MIB, 1)
    added = SharedFile(share_dir, "added.bin", 3 * MIB, 2)
    hub = Hub(children, work)
    peer = Daemon(children, work, PEER_NICK, share_dir=share_dir, extra_settings=[
        ("EnableThrottle", "int", "1"),
        ("TimeDependentThrottle", "int", "0"),
        ("MaxUploadSpeedMain", "int", str(PEER_UPLOAD_KIB)),
        ("MaxDownloadSpeedMain", "int", "0"),
    ])
    peer.wait_hashed()
    peer.join(hub)
    hub.online(PEER_NICK)
    peer.wait_throttled()
    downloads = os.path.join(disk.mount_point, "downloads") + "/"
    os.makedirs(downloads)
    home = os.path.join(disk.mount_point, "home") if home_on_disk else None
    engine = Engine(children, host_program, work, hub, download_dir=downloads, home=home)
    hub.online(ENGINE_NICK)
    api = Api(engine)
    step(started, "hub, client and engine up")

    status, body = api.get("/downloads/add?" + hung.magnet_query())
    assert status == 200, "adding %s answered %d: %r" % (hung.name, status, body)
    wait_until(lambda: int(api.listed().get(hung.tth).findtext("Downloaded")) > 0, 120,
               "the first piece of %s to be written" % hung.name, interval=0.1)
    part = os.path.join(downloads, hung.name + ".part")
    assert os.path.exists(part), "%s is being written, but not to %s" % (hung.name, part)
    step(started, "%s is being written" % hung.name)

    disk.freeze()
    step(started, "disk frozen")
    waiting = wait_until(lambda: threads_waiting_for_disk(engine.process.pid), 60,
                         "an engine thread to wait for the frozen disk", interval=0.1)
    step(started, "engine threads waiting for the disk: %s" % waiting)

    for _ in range(STATUS_ROUNDS):
        api.frozen("/status")
        api.frozen("/downloads/list")
    api.frozen("/downloads/pause?" + hung.xt())
    api.frozen("/status")
    paused = downloads_by_tth(api.frozen("/downloads/list"))[hung.tth].findtext("Priority")
    assert paused == "pause", "the paused download is listed at %r" % paused
    api.frozen("/downloads/del?" + hung.xt())
    api.frozen("/status")
    api.frozen("/downloads/add?" + added.magnet_query())
    api.frozen("/status")
    step(started, "paused and deleted %s, added %s" % (hung.name, added.name))

    if home_on_disk:
        shared = SharedFile(work, "shared while frozen.bin", 64 * 1024, 3)
        api.frozen("/share/add?" + urllib.parse.urlencode(
            {"name": shared.name, "path": shared.path, "tth": shared.tth}, quote_via=urllib.parse.quote))
        listed = api.frozen("/share/list").decode()
        assert shared.name in listed, "the file shared while frozen is not listed: %r" % listed[:300]
        step(started, "shared %s" % shared.name)

    # The added download goes through the loop's search and sources while
    # its file cannot be made yet.
    def added_has_source():
        api.frozen("/status")
        listed = downloads_by_tth(api.frozen("/downloads/list"))
        assert hung.tth not in listed, "the deleted download is still listed"
        assert added.tth in listed, "the added download is not listed"
        return int(listed[added.tth].findtext("Sources")) > 0
    wait_until(added_has_source, 60, "the added download to find its source", interval=0.1)
    still_waiting = threads_waiting_for_disk(engine.process.pid)
    assert still_waiting, "no engine thread waits for the disk any more: was it thawed?"
    assert engine.process.poll() is None, "the engine ended while the disk was frozen"
    slowest = api.slowest()
    step(started, "%d answers while frozen, the slowest %.3f s (%s)"
         % (len(api.frozen_answers), slowest[0], slowest[1]))

    disk.thaw()
    step(started, "disk thawed")
    wait_until(lambda: added.tth in api.listed("/downloads/completed"), 300,
               "the added download to complete", interval=0.2)
    step(started, "%s completed" % added.name)
    assert filecmp.cmp(added.path, os.path.join(downloads, added.name), shallow=False), \
        "the downloaded %s differs from the client's" % added.name
    wait_until(lambda: not os.path.exists(part), 60, "the deleted download's .part to go", interval=0.1)
    if home_on_disk:
        share_file = os.path.join(home, ".config", "talvorn", "share.xml")
        wait_until(lambda: saved_share_names(share_file) >= {shared.name}, 60,
                   "the file shared while frozen to be saved in share.xml", interval=0.1)
    assert not os.path.exists(os.path.join(downloads, hung.name)), "the deleted download was finished"
    assert engine.process.poll() is None, "the engine ended"
    status, _ = api.get("/status")
    assert status == 200, "/status answered %d after the thaw" % status
    return slowest, len(api.frozen_answers)


def end_on_signal(number, _frame):
    raise Interrupted("signal %d" % number)


def sanitizer_reports(work):
    """The sanitizer build's engine reports what it found on its standard
    error, also at its stop."""
    with open(os.path.join(work, "engine.err"), errors="replace") as log:
        return [line for line in log if "Sanitizer" in line or "runtime error:" in line]


def run_case(host_program, home_on_disk):
    """One case in a fresh world and on a fresh disk; returns the slowest
    answer while frozen and how many there were, or None when no loop
    device can be mounted."""
    work = tempfile.mkdtemp(prefix="velmo-hung-disk.")
    children = Children()
    disk = None
    passed = False
    try:
        try:
            disk = LoopDisk(work)
        except LoopDeviceUnavailable as error:
            print("skipped: no loop device can be mounted (%s)" % error)
            return None
        result = run_scenario(work, disk, children, host_program, home_on_disk)
        # Ended here already, so that what a sanitizer finds at the engine's
        # stop is in its log.
        children.stop_all()
        reports = sanitizer_reports(work)
        assert not reports, "the engine's sanitizer reports:\n" + "".join(reports[:20])
        passed = True
        return result
    finally:
        # Thawed first: whatever waits for the disk, the engine's stop
        # included, can then go on.
        if disk:
            disk.thaw()
        children.stop_all()
        if disk:
            disk.close()
        if passed:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept for a look: %s (engine.err, hub.err, %s/daemon.out)" % (work, PEER_NICK),
                  file=sys.stderr)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    reason = why_not_runnable()
    if reason:
        print("skipped: " + reason)
        sys.exit(SKIP)
    enter_namespaces()
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, end_on_signal)
    for what, home_on_disk in CASES:
        print("on the disk that hangs: %s" % what, flush=True)
        result = run_case(os.path.abspath(sys.argv[1]), home_on_disk)
        if result is None:
            sys.exit(SKIP)
        (seconds, target), count = result
        print("  slowest of %d answers while frozen: %.3f s (%s)" % (count, seconds, target), flush=True)
    print("passed")


if __name__ == "__main__":
    main()
