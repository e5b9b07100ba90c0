#!/usr/bin/python3
"""A download's end and a dead disk's return, with the real engine.

    disk_faults_test.py TALVORN_HOST [CASE ...]

Each case runs in a fresh world: the test hub, a scripted peer that shares
the file (tests/support/scripted_dc_peer.py: it counts the bytes it sends
and can hold back the last piece), the engine in its host program, and a
disk of the case's own. Wherever a download ends, it must end byte-equal
under its own name, with no "<name>(1)" and no empty file left at the name
beside it, and the peer must have sent at most MAX_RATIO times the file.
While a disk hangs, a prober asks "/status" on a new connection every
50 ms and every answer must come within 0.3 s.

  A  kill -9 at the end while the disk hangs: the engine waits for the
     frozen disk with the last piece in hand when it is killed; started
     again, it completes the file without fetching it again (the download
     folder alone on that disk, and with the engine's home).
  B  the last piece's write and the rename wait on a frozen disk: the loop
     keeps answering; thawed, the download completes.
  C  a crash between the rename and the rewrite of the lists: the queue
     still lists a download whose final file is complete (with its chunk
     state file, without it): the engine checks, completes and shares it
     without a byte from the peer, and removes the state file and the
     temporary a save cut short left. With wrong bytes in the final file, that
     file is left as it is and the download is fetched as "<name>(1).<ext>".
  D  a crash that left the final name reserved (an empty file, recorded as
     the engine's) beside the complete ".part": the download finishes under
     its name.
  E  a rename that fails: in a folder whose tmpfs has no inode left, and in
     an ext4 folder made immutable (chattr +i); the download is held with
     "Unable to rename the finished file", also over a restart, and ends
     after the cause is gone without a byte more from the peer.
  F  a disk that dies mid-download (EXT4_IOC_SHUTDOWN; a file system error
     under errors=remount-ro): the row shows the error, the engine lets go
     of every file there, so that a plain umount succeeds; repaired and
     mounted again, "continue" completes the download with no TTH mismatch.
     And the disk shut down (its journal kept) the instant the file gets
     its final name: before the share opens it, the row shows "Cannot
     share <path>: Input/output error" and "unverified.xml" keeps the
     file, or (the disk met at the folder's sync after the rename)
     "Unable to sync the folder of the finished file: <folder>:
     Input/output error" and the queue keeps the download; repaired and
     mounted again, "continue" (or kill -9 and a start) shares it without
     a byte fetched again. On a busy machine the share may have opened it
     first: then it stays shared, whole, after the repair (and the start).
     The case says which order it saw.
  G  settings and the nick while the engine's home, its settings file in
     it, hangs on a frozen disk (no download, no peer): "/settings/set" is
     answered only after the thaw, once its save is done (for a new
     download folder: its probe, then the save), while "/status" keeps
     answering. A slot count is in effect at once; a folder only once its
     probe said yes, and one under a regular file is refused (400); two
     sets pipelined on one connection are answered in the order asked,
     whichever job is done first; a nick the hub refuses is replaced by a
     drawn one the engine logs in with while frozen, and that the file
     holds after the thaw.
  H  faults in the middle of a download, the peer sending at MIDWAY_RATE,
     each once a quarter of the file is listed in the state file: the
     disk frozen under the download folder and the home, and the home
     alone (a state save waits for it), then kill -9 and a start after
     the thaw: the state file is the old or a new one, whole, and the file
     completes; a tmpfs filled up, so the row shows "No space left on
     device" and speed 0, then freed, and "continue" (or a stop and a
     start, then "continue") completes the download with no TTH mismatch;
     "continue" asked while the disk is frozen, for a download held in
     error by a full ext4 (its data file is opened and its state file
     loaded again) and for one paused: the request is answered within the
     bound, the job waits for the disk, and after the thaw the download
     completes. Each time "/status" answers within the bound throughout,
     and the peer sends at most MAX_RATIO times the file.
  K  the settings file on a home that fails or dies: full (a tmpfs filled
     up) or read-only (ext4 remounted so), "/settings/set" answers 500 while
     "/status" keeps answering, the value stays in effect, the old file is
     kept whole (no temporary left), and once the disk is fine the next set
     saves; kill -9 while a save waits on the frozen home leaves the old or
     the new file, whole, and the engine starts with it.
  J  the lists at a download's end on a home that fails: the download
     folder on a disk that is fine, the home (the queue, "unverified.xml",
     the state files) full or read-only when the last piece comes; the API
     keeps answering and the failure shows in the row or on standard error;
     once the disk is fine, the engine, stopped normally or killed, started
     again completes the file without fetching it again. A full home fails
     the state file's write before the final rename; with two pages left it
     fails the queue's rewrite after it. And kill -9 while the end waits on
     the frozen home alone.
  S  "share.xml" cannot be written when a download ends (the download
     folder on a disk that is fine): the home's tmpfs too full for a
     share of 4000 files; "share.xml" replaced by a folder; the config
     folder made immutable (ext4). The row shows "Cannot write
     ...share.xml: <reason>" (also on standard error) and
     "unverified.xml" keeps the file, also over a restart while the
     save still fails; once the home can be written, "continue" (or the
     next start) shares the file, and it stays shared after a restart,
     without a byte fetched again. The held row answers every action:
     taken off the completed list, then a stop or kill -9, the fault
     mended ("share.xml" a folder, the config folder immutable) and a
     start, the file is shared; paused and
     deleted (200 each), its row, entry and file go and no start brings
     them back.
  P  the ".part" changed by another program a quarter of the way in: cut
     to nothing or written over (1 MiB of other bytes, the size kept)
     while the download is paused, then "continue"; cut to nothing while
     it runs; deleted, or its folder replaced by an empty one, while it
     runs (the row shows the error before the peer has sent the whole
     file). A file not byte-equal to its TTH is never shared nor left in
     the completed list (held with "TTH mismatch", also over a restart);
     each ends byte-equal after at most one more "continue", the peer
     sending at most CHANGED_MAX_RATIO times the file.
  W  the download folder away for a moment a quarter of the way in,
     the peer sending at AWAY_RATE: renamed away for 3 s, then back; the
     disk under it unmounted lazily (umount -l), then, once the engine let
     go of its files there (the loop device is detached only then),
     mounted again (through another loop device, as a stick plugged in
     again gets another device). The row says "The download folder is not available:
     <folder>"; a "continue" while away makes no folder (nor anything in
     the empty mount point of a disk whose root is the folder) and holds
     the download again with that text. One "continue" once it is back
     ends byte-equal, the peer sending at most AWAY_MAX_RATIO times the
     file: the state file kept its listing. And a start while it is away:
     the folder renamed away while the download runs (held), then a stop
     and a start, or while the engine is stopped; a disk unmounted while
     the engine is stopped, its mount point left empty, with another
     download folder set, or with the download folder a symbolic link into
     it that dangles. The start lists the download, held with that text,
     and makes nothing where the folder was; "pause" and "continue" answer
     (held again, nothing made), and so does "delete" (the row and its
     entry go); back, one "continue" with no restart ends it byte-equal,
     the peer sending at most STARTED_AWAY_MAX_RATIO times the file.
  R  the running ".part" replaced by a copy of itself (copied to a
     temporary name and renamed over it, as a sync tool does), then a stop
     and a start: the row says why it is held (or the download goes on by
     itself), and it ends byte-equal after at most one "continue".
  V  a disk that comes back, on XFS (whose statfs identity is made of its
     device number) and NTFS through ntfs-3g (FUSE: a new device number at
     each mount) as on ext4: full under the download (held with "No space
     left on device"), unmounted and mounted again through another loop
     device, then "continue"; unmounted lazily while running and mounted so
     again; each ends byte-equal after one "continue", the peer sending at
     most DISK_BACK_MAX_RATIO times the file. The ".part" deleted while its
     XFS disk was away: one "continue" starts over. Another ext4 disk
     (another UUID) at the same loop device and mount point: "continue"
     keeps the download held and writes nothing onto it; once its own disk
     is back, one "continue" ends it. The running ".part" given a second
     name (cp -al) on ext4 and XFS goes on without one.
  X  1 MiB appended past the download's size to the ".part" while paused,
     and while the engine is stopped: the download ends byte-equal with no
     TTH mismatch, no more "continue" and nothing fetched again.
  L  the ".part" replaced by a hard link to (on the same disk) or a
     symbolic link to (off it) a user's file of the same size, while
     paused, running or stopped: the user's file keeps its bytes, the
     finished file is a regular file of one name, and the download ends
     byte-equal after at most one "continue" (none for the pause).

  N  the name and the file a download owns: another program's file of the
     download's very size under its name, so the download gets
     "<name>(1).<ext>", and the engine killed (-9) the instant that name
     appears (three rounds): started again, it finds the file there with
     nothing fetched and no "<name>(2).<ext>". The user's own file saved
     under the name of a bad download (the engine's moved away) while its
     whole-file check is under way: after "TTH mismatch" it keeps its bytes
     and the download ends byte-equal under another name after one
     "continue". Another program's empty file made at the name (O_CREAT |
     O_EXCL) and kept open while the download ends, written after: its
     bytes are in it, and the download is listed and shared as
     "<name>(1).<ext>". Another program's file is never moved nor changed.

Needs root (mount, losetup, fsfreeze, chattr) and loop devices, else it
ends with ctest's skip status. It runs in a mount namespace of its own and
a loopback-only network namespace; a frozen disk is thawed on every way
out (tests/support/loop_disk.py). A failed case's work folder is kept.
"""

import collections
import os
import random
import shutil
import stat
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.parse
import xml.etree.ElementTree as ElementTree

sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from child_processes import BenchError, Children, wait_until  # noqa: E402
from engine_api import Api, HeldRequests, StatusProber  # noqa: E402
from folder_watch import FolderWatch  # noqa: E402
from loop_disk import (MAKE_FILE_SYSTEM, MIB, SKIP, TOOLS, LoopDeviceUnavailable, LoopDisk, begin,  # noqa: E402
                       descriptors_under, thread_report, threads_waiting_for_disk, why_not_runnable)
from loopback_dc_peers import ENGINE_NICK, Engine, Hub  # noqa: E402
from scripted_dc_peer import ScriptedDcPeer  # noqa: E402
from tmpfs_disk import InodeTmpfs, fill_until_full  # noqa: E402

PEER_NICK = "peer"
FILE_BYTES = 12 * MIB
# Pieces of at most this size: what a fault costs is at most a few of them.
PIECE_BYTES = 1 * MIB
MAX_RATIO = 1.3
RENAME_ERROR = "Unable to rename the finished file"
MISMATCH_ERROR = "TTH mismatch"
# The prober's cadence and bound while a disk hangs; probes asked for while
# the last piece waits on a frozen disk.
PROBE_INTERVAL = 0.05
ANSWER_BOUND = 0.3
PROBES_WHILE_HUNG = 60
# A dead disk: the peer sends this fast, so the disk dies mid-file.
DEAD_DISK_RATE = 3 * MIB
DEAD_DISK_FILE_BYTES = 16 * MIB
# Bounds of the waits: a download on loopback takes a second or two, a
# state file or a row catches up within about one.
SETUP_SECONDS = 60
DOWNLOAD_SECONDS = 60
STEP_SECONDS = 20
# The settings cases: probes asked while a "/settings/set" waits for the
# frozen disk, and the slot count set (the default is another).
PROBES_WHILE_HELD = 20
NEW_SLOTS = "7"
# Faults in the middle of a download: the peer sends this fast, so that a
# fault meets the download a quarter of the way in with few unlisted bytes
# (a state file is rewritten about once a second).
MIDWAY_RATE = 2 * MIB
MIDWAY_FILE_BYTES = 24 * MIB
PROBES_WHILE_FROZEN_MIDWAY = 10
NO_SPACE_ERROR = "No space left on device"
TOOLS_TOO = ("chattr", "e2fsck", "findmnt", "rhash", "mkfs.xfs", "mkntfs", "ntfs-3g")


def pseudo_random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def numbered_name(name, number):
    """"<base>(n).<ext>", the name the engine gives when <name> is taken."""
    base, dot, ext = name.rpartition(".")
    return "%s(%d).%s" % (base, number, ext) if dot else "%s(%d)" % (name, number)


class CaseFailed(AssertionError):
    pass


class World:
    """One case's hub, peer, engine and disk in a work folder of its own.
    build() makes them, but for the engine: start_engine() starts it, so
    that a case can lay out its home and folder first."""

    def __init__(self, host, case):
        self.case = case
        self.host = host
        self.work = tempfile.mkdtemp(prefix="velmo-disk-faults.%s." % case.key)
        self.children = Children()
        self.loop_disk = None
        self.tmpfs = None
        self.peer = None
        self.file = None
        self.engine = None
        self.api = None
        self.immutable = None
        self.prober = None
        self.started = time.monotonic()
        self.figures = []
        self.problems = []

    def build(self):
        disk = self.case.disk
        if disk and disk.split()[0] in MAKE_FILE_SYSTEM:
            self.loop_disk = LoopDisk(self.work, mount_options=disk.split()[1:], file_system=disk.split()[0])
            disk_root = self.loop_disk.mount_point
        elif disk == "tmpfs":
            self.tmpfs = InodeTmpfs(self.work, inodes=64, size_bytes=64 * MIB)
            disk_root = self.tmpfs.mount_point
        else:
            disk_root = self.work
        folder_root = disk_root if self.case.folder_on_disk else self.work
        if self.case.folder_at_root:
            # The disk's own folder, as a desktop mounts a stick: nothing else in it.
            self.download_dir = os.path.join(disk_root, "")
            if os.path.isdir(os.path.join(disk_root, "lost+found")):
                os.rmdir(os.path.join(disk_root, "lost+found"))
        else:
            self.download_dir = os.path.join(folder_root, "downloads") + "/"
            os.makedirs(self.download_dir)
        self.home = os.path.join(disk_root if self.case.home_on_disk else self.work, "engine-home")
        self.incomplete = os.path.join(self.home, ".config", "talvorn", "Incomplete")
        self.hub = Hub(self.children, self.work)
        if not self.case.file_bytes:
            return
        self.peer = ScriptedDcPeer(self.hub.port, PEER_NICK, os.path.join(self.work, "peer"))
        self.file = self.peer.share("film-%s.avi" % self.case.key,
                                    pseudo_random_bytes(self.case.file_bytes, self.case.key))
        self.peer.start()
        self.hub.online(PEER_NICK)

    def step(self, what):
        print("    %6.1f s  %s" % (time.monotonic() - self.started, what), file=sys.stderr, flush=True)

    def start_engine(self, conf_in_home=False):
        """conf_in_home: the settings file where the engine keeps its own,
        in its home, so that saving it waits for the home's disk."""
        conf = os.path.join(self.home, ".config", "talvorn", "conf.xml") if conf_in_home else None
        self.engine = Engine(self.children, self.host, self.work, self.hub, download_dir=self.download_dir,
                             home=self.home, extra_settings=[("DownloadMaxChunkSize", "int", str(PIECE_BYTES))],
                             conf=conf)
        self.hub.online(ENGINE_NICK)
        self.api = Api(self.engine)
        self.step("engine up")

    def restart_engine(self, killed=False, meanwhile=None):
        """Started again with the same home and settings once the old
        process (stopped normally unless it was killed) is gone and the hub
        has let its nick go; meanwhile(self) runs before the start."""
        if killed:
            try:
                self.engine.process.wait(SETUP_SECONDS)
            except subprocess.TimeoutExpired:
                raise CaseFailed("the killed engine was still there %d s after the thaw:\n%s"
                                 % (SETUP_SECONDS, thread_report(self.engine.process.pid)))
            self.engine.process.stdout.close()
        else:
            self.engine.stop()
        wait_until(lambda: ENGINE_NICK not in self.hub.online_nicks(), SETUP_SECONDS,
                   "the hub to let the old engine's nick go", interval=0.1)
        if meanwhile:
            meanwhile(self)
        self.engine.start()
        self.hub.online(ENGINE_NICK)
        self.step("engine started again")

    def state_file(self):
        return os.path.join(self.incomplete, self.file.tth + ".xml")

    def close(self, passed):
        if self.prober:
            self.prober.stop()
        if self.loop_disk:
            self.loop_disk.thaw()
        if self.immutable:
            subprocess.run(["chattr", "-i", self.immutable], stderr=subprocess.DEVNULL)
        if self.peer:
            self.peer.stop()
        self.children.stop_all()
        if self.loop_disk:
            self.loop_disk.close()
        if self.tmpfs:
            self.tmpfs.close()
        if passed:
            shutil.rmtree(self.work, ignore_errors=True)
        else:
            print("    kept for a look: %s (engine.err, hub.err)" % self.work, file=sys.stderr)

    # ------------------------------------------------------- what is seen

    def row(self):
        return self.api.row(self.file.tth)

    def folder(self):
        """Name -> size of each file in the download folder."""
        try:
            return {name: os.path.getsize(os.path.join(self.download_dir, name))
                    for name in sorted(os.listdir(self.download_dir))}
        except OSError as error:
            return "unreadable (%s)" % error

    def ratio(self):
        return self.peer.ratio(self.file)

    def describe(self):
        if not self.file:
            return self.describe_settings()
        lines = ["the row: %s" % self.safely(self.row),
                 "completed: %s" % self.safely(self.api.completed_names if self.api else None),
                 "the download folder: %s" % self.folder(),
                 "the peer sent %d bytes of %d (%.2fx); its last requests %s"
                 % (self.peer.sent(self.file.tth), self.file.size, self.ratio(),
                    self.peer.requested(self.file.tth)[-6:]),
                 "the state file lists %s" % (listed_ranges(self.state_file()),)]
        return "\n      ".join(lines)

    def describe_settings(self):
        lines = ["listed: %s" % self.safely(lambda: listed_settings(self)),
                 "the settings file: %s" % self.safely(lambda: saved_settings(self)),
                 "online at the hub: %s" % self.safely(lambda: self.hub.online_nicks())]
        return "\n      ".join(lines)

    def safely(self, ask):
        try:
            return ask() if self.api else "(no engine)"
        except (OSError, AssertionError, ElementTree.ParseError) as error:
            return "(no answer: %s)" % error

    def fail(self, what):
        raise CaseFailed("%s\n      %s" % (what, self.describe()))

    def wait_for(self, condition, what, seconds=STEP_SECONDS):
        try:
            return wait_until(condition, seconds, what, interval=0.05)
        except BenchError as error:
            self.fail(str(error))


def listed_ranges(path):
    """(offset, size) of each chunk the state file lists; None when there
    is no state file (or it cannot be read yet)."""
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError):
        return None
    return sorted((int(chunk.get("offset")), int(chunk.get("size"))) for chunk in root.iter("Chunk"))


def engine_errors(world):
    """What the engine wrote to standard error, over all its starts."""
    with open(os.path.join(world.work, "engine.err"), errors="replace") as log:
        return log.read()


def lists_everything_before(path, end):
    covered = 0
    for offset, size in listed_ranges(path) or []:
        if offset > covered:
            break
        covered = max(covered, offset + size)
    return covered >= end


# --------------------------------------------------------------- steps


def add(world):
    world.api.ok("/downloads/add?" + world.file.magnet_query())


def hold_last_piece(world):
    """Adds the download with its last piece held by the peer; returns once
    the state file lists everything before that piece."""
    tth = world.file.tth
    world.peer.hold_from(tth, world.file.size - 1)
    add(world)
    held = world.wait_for(lambda: world.peer.held_requests(tth), "the engine to ask for the last piece")
    start = min(offset for offset, _ in held)
    world.wait_for(lambda: lists_everything_before(world.state_file(), start),
                   "the state file to list every byte before the last piece (%d)" % start)
    world.step("the last piece (from %d) is held; the state file lists all before it" % start)
    return start


def last_piece_sent(world):
    return any(offset + size == world.file.size for offset, size in world.peer.served_ranges(world.file.tth))


def freeze_with_prober(world):
    prober = StatusProber(world.api, PROBE_INTERVAL, ANSWER_BOUND).start()
    world.prober = prober
    world.loop_disk.freeze()
    world.step("disk frozen")
    return prober


def release_into_frozen_disk(world):
    world.peer.release(world.file.tth)
    pid = world.engine.process.pid
    waiting = world.wait_for(lambda: last_piece_sent(world) and threads_waiting_for_disk(pid),
                             "the peer to send the last piece and an engine thread to wait for the frozen disk")
    world.step("last piece sent; engine threads waiting for the disk: %s" % waiting)


def end_prober(world, prober, when="frozen"):
    prober.stop()
    world.figures.append("while %s: %s" % (when, prober.summary()))
    try:
        prober.check("while %s" % when)
    except AssertionError as error:
        world.problems.append(str(error))


def wait_completed(world, watch_mismatch=False):
    """The download's name in the completed list, once it is there."""
    tth = world.file.tth

    def done():
        if watch_mismatch:
            row = world.row()
            if row and MISMATCH_ERROR in row.get("Error", ""):
                world.fail("the download failed its check on the way (%s)" % row.get("Error"))
        return world.api.completed_names().get(tth)
    name = world.wait_for(done, "the download to complete", DOWNLOAD_SECONDS)
    world.step("completed as %r" % name)
    return name


def check_finished(world, expected_name, others=None, max_sent=None, shared_before=False):
    """The download completed as expected_name, byte-equal, shared, beside
    nothing but `others` (name -> bytes); the peer sent at most max_sent
    bytes (MAX_RATIO times the file unless given). shared_before: the file
    was shared before the engine's last start, which keeps no completed
    list of its own, so only the share tells."""
    if not shared_before:
        name = wait_completed(world)
        if name != expected_name:
            world.fail("the download completed as %r, not as %r" % (name, expected_name))
    wanted = dict(others or {})
    wanted[expected_name] = world.file.data
    found = world.folder()
    if not isinstance(found, dict) or set(found) != set(wanted):
        world.fail("the download folder holds %s, not just %s" % (found, sorted(wanted)))
    for file_name, data in wanted.items():
        with open(os.path.join(world.download_dir, file_name), "rb") as written:
            if written.read() != data:
                world.fail("%r is not byte-equal to what it should hold" % file_name)
    final_path = os.path.join(world.download_dir, expected_name)
    world.wait_for(lambda: final_path in world.api.shared_paths(), "the finished file to be shared")
    if world.row() is not None:
        world.fail("the finished download is queued again")
    limit = MAX_RATIO * world.file.size if max_sent is None else max_sent
    world.figures.append("the peer sent %.2fx the file" % world.ratio())
    if world.peer.sent(world.file.tth) > limit:
        world.fail("the peer sent %d bytes, more than %d" % (world.peer.sent(world.file.tth), limit))


# --------------------------------------------------------------- cases


def kill_at_end_while_hanging(world):
    world.start_engine()
    hold_last_piece(world)
    prober = freeze_with_prober(world)
    release_into_frozen_disk(world)
    end_prober(world, prober)
    world.engine.kill()
    world.loop_disk.thaw()
    world.step("killed the engine, thawed")
    world.restart_engine(killed=True)
    check_finished(world, world.file.name)


def last_piece_into_frozen_disk(world):
    world.start_engine()
    hold_last_piece(world)
    prober = freeze_with_prober(world)
    release_into_frozen_disk(world)
    enough = prober.count() + PROBES_WHILE_HUNG
    world.wait_for(lambda: prober.count() >= enough, "%d more answers to /status" % PROBES_WHILE_HUNG)
    if not threads_waiting_for_disk(world.engine.process.pid):
        world.fail("no engine thread waits for the frozen disk any more")
    world.loop_disk.thaw()
    end_prober(world, prober)
    world.step("thawed")
    check_finished(world, world.file.name)


def queued_entry(world, name):
    return ('<?xml version="1.0" encoding="utf-8" standalone="yes"?>\n<Downloads>\n'
            '\t<Download tth="%s" size="%d" path="%s" name="%s" priority="normal" time_sec="%d" '
            'time_usec="0"/>\n</Downloads>\n'
            % (world.file.tth, world.file.size, world.download_dir, name, int(time.time())))


def whole_file_state(world):
    return ('<?xml version="1.0" encoding="utf-8" standalone="yes"?>\n<File tth="%s">\n'
            '\t<Size>%d</Size>\n\t<Chunks>\n\t\t<Chunk offset="0" size="%d"/>\n\t</Chunks>\n</File>\n'
            % (world.file.tth, world.file.size, world.file.size))


def lay_out_crash(world, files, with_state):
    """The home and folder a crash left: the queue lists the download, the
    folder holds `files` (name -> bytes), the state file lists the whole
    file or is missing."""
    os.makedirs(world.incomplete)
    with open(os.path.join(world.incomplete, "downloads.xml"), "w") as queue:
        queue.write(queued_entry(world, world.file.name))
    if with_state:
        with open(world.state_file(), "w") as state:
            state.write(whole_file_state(world))
    for name, data in files.items():
        with open(os.path.join(world.download_dir, name), "wb") as out:
            out.write(data)


def finished_but_still_queued(with_state):
    def run(world):
        lay_out_crash(world, {world.file.name: world.file.data}, with_state)
        leftover = os.path.join(world.incomplete, "unverified.xml.new")
        with open(leftover, "w") as cut_short:
            cut_short.write('<?xml version="1.0"?>\n<Unverified><Downl')
        world.start_engine()
        check_finished(world, world.file.name, max_sent=0)
        world.wait_for(lambda: not os.path.exists(world.state_file()), "the whole-file state file to go")
        if os.path.exists(leftover):
            world.fail("the temporary of a save cut short is still there")
    return run


def wrong_final_file_still_queued(world):
    wrong = bytearray(world.file.data)
    wrong[len(wrong) // 2] ^= 0xFF
    wrong = bytes(wrong)
    lay_out_crash(world, {world.file.name: wrong}, with_state=True)
    world.start_engine()
    check_finished(world, numbered_name(world.file.name, 1), others={world.file.name: wrong})
    wrong_path = os.path.join(world.download_dir, world.file.name)
    if wrong_path in world.api.shared_paths():
        world.fail("the file with wrong bytes is shared")


def record_reservation(world, name):
    """The record of the final name an engine writes before its rename,
    naming the empty file it made at `name` to reserve it (a file system
    that cannot refuse to replace)."""
    info = os.lstat(os.path.join(world.download_dir, name))
    with open(os.path.join(world.incomplete, world.file.tth + ".name"), "w") as record:
        record.write("%s\nreserved %d %d %d %d" % (name, info.st_dev, info.st_ino, info.st_mtime_ns,
                                                     info.st_ctime_ns))


def empty_final_name_beside_part(world):
    lay_out_crash(world, {world.file.name + ".part": world.file.data, world.file.name: b""}, with_state=True)
    record_reservation(world, world.file.name)
    world.start_engine()
    check_finished(world, world.file.name, max_sent=0)


def rename_without_inodes(world):
    world.start_engine()
    hold_last_piece(world)
    made = world.tmpfs.use_up_inodes()
    world.step("the tmpfs is out of inodes (%d empty files made)" % made)
    world.peer.release(world.file.tth)

    def outcome():
        if world.file.tth in world.api.completed_names():
            return "completed"
        row = world.row()
        return "held" if row and row.get("Error", "").startswith(RENAME_ERROR) else None
    way = world.wait_for(outcome, "the download to complete or to be held with %r" % RENAME_ERROR)
    world.figures.append("without inodes the download was %s" % way)
    if way == "held":
        world.step("held: %s" % world.row().get("Error"))
        sent = world.peer.sent(world.file.tth)
        world.tmpfs.free_one_inode()
        world.api.ok("/downloads/continue?" + world.file.xt())
        check_finished(world, world.file.name, max_sent=sent)
    else:
        check_finished(world, world.file.name)


def wait_held_with_rename_error(world, when):
    def held():
        row = world.row()
        return row if row and row.get("Error", "").startswith(RENAME_ERROR + ": ") \
            and row.get("Priority") == "pause" else None
    return world.wait_for(held, "the download to be paused with %r %s" % (RENAME_ERROR + ": ...", when))


def rename_into_immutable_folder(world):
    world.start_engine()
    hold_last_piece(world)
    folder = world.download_dir.rstrip("/")
    subprocess.run(["chattr", "+i", folder], check=True)
    world.immutable = folder
    world.step("the download folder is immutable")
    world.peer.release(world.file.tth)
    row = wait_held_with_rename_error(world, "once the last piece came")
    world.step("held: %s" % row["Error"])
    if RENAME_ERROR not in engine_errors(world):
        world.fail("the engine's standard error has no line with %r" % RENAME_ERROR)
    sent = world.peer.sent(world.file.tth)
    world.restart_engine()
    wait_held_with_rename_error(world, "after a restart")
    if world.peer.sent(world.file.tth) != sent:
        world.fail("the restarted engine fetched %d bytes again" % (world.peer.sent(world.file.tth) - sent))
    subprocess.run(["chattr", "-i", folder], check=True)
    world.immutable = None
    world.api.ok("/downloads/continue?" + world.file.xt())
    check_finished(world, world.file.name)


def dead_disk(kill_disk, error_texts):
    """error_texts: the errors the row may show. A file system turned
    read-only gives a write into an open file EIO, and a sync or a creation
    EROFS: which of them the download meets first depends on timing, and the
    row keeps the first."""
    def run(world):
        world.start_engine()
        world.peer.set_rate(DEAD_DISK_RATE)
        add(world)
        tth = world.file.tth
        world.wait_for(lambda: int((world.row() or {}).get("Downloaded", 0)) >= world.file.size // 4,
                       "a quarter of the file to be written")
        kill_disk(world.loop_disk)
        world.step("the disk died at %d bytes sent" % world.peer.sent(tth))

        def stopped():
            row = world.row()
            shown = row.get("Error", "")
            return row if any(text in shown for text in error_texts) and row.get("Speed") == "0" else None
        row = world.wait_for(stopped, "the row to show one of %r and speed 0" % (error_texts,))
        world.step("the row: %s" % row.get("Error"))
        pid = world.engine.process.pid
        mount_point = world.loop_disk.mount_point
        try:
            wait_until(lambda: not descriptors_under(pid, mount_point), STEP_SECONDS,
                       "the engine to close its files on the dead disk", interval=0.1)
        except BenchError:
            world.fail("the engine still holds files on the dead disk: %s" % descriptors_under(pid, mount_point))
        if not world.loop_disk.unmount():
            world.fail("a plain umount of the dead disk failed")
        world.loop_disk.repair_and_mount()
        world.peer.set_rate(None)
        world.step("repaired and mounted again")
        world.api.ok("/downloads/continue?" + world.file.xt())
        wait_completed(world, watch_mismatch=True)
        check_finished(world, world.file.name)
    return run


UNSHARED_ERROR = "Cannot share "
FOLDER_SYNC_ERROR = "Unable to sync the folder of the finished file"


def shut_down_at_the_final_name(restart):
    """restart: the engine killed (-9) while the file is held, and started
    again once the disk is back, instead of "continue".

    The engine is stopped (SIGSTOP) the instant the final name appears, so
    that the disk dies before the share opens the file; on a busy machine
    the stop may still land after the share took it. Each order is right:
    held at the folder's sync after the rename (the download stays
    queued), or with "Cannot share" (the file stays in "unverified.xml"),
    and shared after the repair without a byte fetched again; or shared
    before the disk died and still shared, whole, after the repair. The
    case says which one it saw."""
    def run(world):
        world.start_engine()
        hold_last_piece(world)
        pid = world.engine.process.pid
        watch = FolderWatch(world.download_dir)
        try:
            world.peer.release(world.file.tth)
            if not watch.wait_for(world.file.name, DOWNLOAD_SECONDS, lambda: os.kill(pid, signal.SIGSTOP)):
                world.fail("the download never got its final name")
        finally:
            watch.close()
        try:
            world.loop_disk.shut_down(keep_journal=True)
        finally:
            os.kill(pid, signal.SIGCONT)
        world.step("the disk shut down as the file got its final name")
        final = in_folder(world, world.file.name)
        unshared = "%s%s: Input/output error" % (UNSHARED_ERROR, final)
        unsynced = "%s: %s: Input/output error" % (FOLDER_SYNC_ERROR, world.download_dir.rstrip("/"))

        def outcome():
            row = world.row()
            if row is None:
                return "shared" if final in world.api.shared_paths() else None
            if row.get("Error") == unshared:
                return "held at the share"
            if row.get("Error") == unsynced:
                return "held at the folder's sync"
            return None
        order = world.wait_for(outcome, "the row to show that the file cannot be shared or its folder synced, "
                                        "or the file shared")
        sent = world.peer.sent(world.file.tth)
        if order != "shared":
            world.step("%s: the disk died before the share opened the file; the row: %s"
                       % (order, world.row().get("Error")))
            if final in world.api.shared_paths():
                world.fail("the file on the dead disk is shared")
            if order == "held at the share" and not lists_tth(world, "unverified.xml"):
                world.fail("\"unverified.xml\" let go of the file the share could not open")
            if order == "held at the folder's sync" and not lists_tth(world, QUEUE_FILE):
                world.fail("the queue file let go of a download whose rename may be lost")
        else:
            world.step("shared: the share opened the file before the disk died")
        world.figures.append("order seen: %s" % order)
        if restart:
            world.engine.kill()
            world.engine.process.wait(SETUP_SECONDS)
        else:
            mount_point = world.loop_disk.mount_point
            world.wait_for(lambda: not descriptors_under(pid, mount_point),
                           "the engine to hold no file on the dead disk")
        if not world.loop_disk.unmount():
            world.fail("a plain umount of the dead disk failed")
        world.loop_disk.repair_and_mount()
        world.step("repaired and mounted again")
        if restart:
            world.restart_engine(killed=True)
        elif order != "shared":
            world.api.ok("/downloads/continue?" + world.file.xt())
        # Shared before the kill, the file is in "share.xml" alone: the
        # started engine keeps no completed list of its own.
        check_finished(world, world.file.name, max_sent=sent, shared_before=restart and order == "shared")
    return run


# ------------------------------------------------ settings on a frozen home


def listed_settings(world):
    """Name -> value of each setting "/settings/list" shows; the answer
    comes within the bound of a frozen disk."""
    return fields(world.api.frozen("/settings/list"))


def status_fields(world):
    return fields(world.api.frozen("/status"))


def fields(document):
    """Tag -> text of each child of the document's root."""
    return children_text(ElementTree.fromstring(document))


def children_text(element):
    return {child.tag: child.text or "" for child in element}


def saved_settings(world):
    """Tag -> text of each setting in the engine's settings file."""
    return children_text(ElementTree.parse(world.engine.conf).getroot().find("Settings"))


def set_target(name, value):
    return "/settings/set?name=%s&value=%s" % (name, urllib.parse.quote(value, safe="/"))


def disk_waiters(world):
    return {thread[0] for thread in threads_waiting_for_disk(world.engine.process.pid)}


def freeze_idle_home(world):
    """The engine started with its settings file in its home, then its disk
    frozen with the prober running; the prober and the engine threads that
    wait for the disk already."""
    world.start_engine(conf_in_home=True)
    prober = freeze_with_prober(world)
    return prober, disk_waiters(world)


def wait_job_on_frozen_disk(world, waiting_before, job):
    """Returns once an engine thread that did not wait before waits for
    the frozen disk: the sync thread, with `job`."""
    waiting = world.wait_for(lambda: disk_waiters(world) - waiting_before,
                             "an engine thread to wait for the frozen disk with %s" % job)
    world.step("%s waits for the disk (thread %s)" % (job, sorted(waiting)))


def probe_while_held(world, prober, *held):
    """PROBES_WHILE_HELD more answers to "/status"; none of the held
    requests may have been answered meanwhile."""
    enough = prober.count() + PROBES_WHILE_HELD
    world.wait_for(lambda: prober.count() >= enough, "%d more answers to /status" % PROBES_WHILE_HELD)
    for requests in held:
        if requests.statuses():
            world.fail("%s answered %s while the disk was frozen" % (requests.targets, requests.statuses()))


def thaw_and_end_prober(world, prober):
    world.loop_disk.thaw()
    end_prober(world, prober)
    world.step("thawed")


def expect_answers(world, held, statuses):
    """The held requests' answers, once they came with `statuses`."""
    try:
        answers = held.wait(STEP_SECONDS)
    except AssertionError as error:
        world.fail(str(error))
    came = [status for status, _ in answers]
    world.step("answered %s: %s" % (came, [target.split("?")[0] for target in held.targets]))
    if came != statuses:
        world.fail("%s answered %s after the thaw, not %s" % (held.targets, came, statuses))
    return answers


def expect_settings(world, wanted, when):
    """"/settings/list" shows `wanted` (name -> value)."""
    listed = listed_settings(world)
    if any(listed.get(name) != value for name, value in wanted.items()):
        world.fail("%s /settings/list shows %s, not %s" % (when, listed, wanted))


def expect_saved(world, wanted):
    """The settings file holds `wanted` (tag -> text), and no temporary file
    of its save is left beside it."""
    saved = saved_settings(world)
    if any(saved.get(tag) != text for tag, text in wanted.items()):
        world.fail("the settings file holds %s, not %s" % (saved, wanted))
    if os.path.exists(world.engine.conf + ".tmp"):
        world.fail("the settings file's temporary %s.tmp is left" % os.path.basename(world.engine.conf))


def slot_count_set_while_frozen(world):
    prober, waiting_before = freeze_idle_home(world)
    if listed_settings(world)["DownloadSlots"] == NEW_SLOTS:
        world.fail("the engine has %s download slots before they are set" % NEW_SLOTS)
    held = HeldRequests(world.api, [set_target("DownloadSlots", NEW_SLOTS)])
    world.wait_for(lambda: listed_settings(world)["DownloadSlots"] == NEW_SLOTS,
                   "/settings/list to show %s download slots while frozen" % NEW_SLOTS)
    wait_job_on_frozen_disk(world, waiting_before, "the settings file's save")
    probe_while_held(world, prober, held)
    thaw_and_end_prober(world, prober)
    expect_answers(world, held, [200])
    expect_saved(world, {"DownloadSlots": NEW_SLOTS})


def download_folder_set_while_frozen(world):
    """The new folder and one under a regular file, each on its own
    connection; both wait behind the new folder's probe."""
    old = world.download_dir
    new = os.path.join(world.loop_disk.mount_point, "newdl")
    plain_file = os.path.join(world.loop_disk.mount_point, "plain-file")
    with open(plain_file, "w"):
        pass
    prober, waiting_before = freeze_idle_home(world)
    held_new = HeldRequests(world.api, [set_target("DownloadDirectory", new)])
    wait_job_on_frozen_disk(world, waiting_before, "the new folder's probe")
    held_under_file = HeldRequests(world.api, [set_target("DownloadDirectory", os.path.join(plain_file, "newdl"))])
    probe_while_held(world, prober, held_new, held_under_file)
    expect_settings(world, {"DownloadDirectory": old}, "while frozen")
    if status_fields(world)["DownloadDir"] != old:
        world.fail("while frozen /status shows the folder %r, not %r" % (status_fields(world)["DownloadDir"], old))
    thaw_and_end_prober(world, prober)
    expect_answers(world, held_new, [200])
    expect_answers(world, held_under_file, [400])
    if not os.path.isdir(new):
        world.fail("%s was not made" % new)
    expect_settings(world, {"DownloadDirectory": new + "/"}, "after the thaw")
    expect_saved(world, {"DownloadDirectory": new + "/"})


def nick_refused_while_frozen(world):
    prober, waiting_before = freeze_idle_home(world)
    world.hub.send(ENGINE_NICK, b"$ValidateDenide %s|" % ENGINE_NICK.encode())
    world.step("the hub refused %s" % ENGINE_NICK)
    wait_job_on_frozen_disk(world, waiting_before, "the refused nick's save")

    def drawn_nick_online():
        online = world.hub.online_nicks()
        return online if online and ENGINE_NICK not in online else None
    online = world.wait_for(drawn_nick_online, "the engine to log in again with a drawn nick while frozen")
    if len(online) != 1:
        world.fail("the hub shows %s online, not the engine alone" % sorted(online))
    (drawn,) = online
    world.step("logged in again as %s" % drawn)
    if status_fields(world)["Nick"] != drawn:
        world.fail("while frozen /status shows the nick %r, not %r" % (status_fields(world)["Nick"], drawn))
    probe_while_held(world, prober)
    thaw_and_end_prober(world, prober)

    def saved_nick():
        try:
            return saved_settings(world).get("Nick") == drawn
        except (OSError, ElementTree.ParseError):
            return False
    world.wait_for(saved_nick, "the settings file to hold the drawn nick %s" % drawn)


def pipelined_sets(first, second):
    """Two sets on one connection, the slot count and a new download
    folder in the order given, then "/settings/list". All three are
    handled at once, so the list (answered at once, but sent in its turn)
    shows the slots set and the old folder; the answers come in the order
    asked, also when the second set's save is done before the first's
    (folder first: its save follows its probe, behind the slots' save)."""
    def run(world):
        new = os.path.join(world.loop_disk.mount_point, "newdl") + "/"
        sets = {"slots": ("DownloadSlots", NEW_SLOTS), "folder": ("DownloadDirectory", new)}
        prober, waiting_before = freeze_idle_home(world)
        held = HeldRequests(world.api, [set_target(*sets[first]), set_target(*sets[second]), "/settings/list"])
        wait_job_on_frozen_disk(world, waiting_before, "the %s set's job" % first)
        world.wait_for(lambda: listed_settings(world)["DownloadSlots"] == NEW_SLOTS,
                       "/settings/list to show %s download slots while frozen" % NEW_SLOTS)
        probe_while_held(world, prober, held)
        thaw_and_end_prober(world, prober)
        listed_while_frozen = fields(expect_answers(world, held, [200, 200, 200])[2][1])
        while_frozen = {"DownloadSlots": NEW_SLOTS, "DownloadDirectory": world.download_dir}
        if any(listed_while_frozen.get(name) != value for name, value in while_frozen.items()):
            world.fail("the list asked behind the sets shows %s, not %s" % (listed_while_frozen, while_frozen))
        wanted = dict(sets.values())
        expect_settings(world, wanted, "after the thaw")
        expect_saved(world, wanted)
    return run


# ------------------------------------------------ faults mid-download


def listed_bytes(path):
    return sum(size for _, size in listed_ranges(path) or [])


def start_midway(world, rate=MIDWAY_RATE):
    """The engine started and the download added, the peer sending at
    rate; returns once a quarter of the file is listed."""
    world.start_engine()
    world.peer.set_rate(rate)
    add(world)
    # At AWAY_RATE a quarter of AWAY_FILE_BYTES takes 8 s when the machine
    # is idle: bounded as a download is, not as a step.
    world.wait_for(lambda: listed_bytes(world.state_file()) >= world.file.size // 4,
                   "a quarter of the file to be listed in the state file", DOWNLOAD_SECONDS)
    world.step("%d bytes listed, %d sent" % (listed_bytes(world.state_file()), world.peer.sent(world.file.tth)))


def read_bytes(path):
    with open(path, "rb") as opened:
        return opened.read()


def check_state_file_kept(world, before):
    """The state file is the one that was there before the freeze, or a
    whole later one listing at least as much."""
    after = read_bytes(world.state_file())
    if after == before:
        world.step("the state file is the one from before the freeze")
        return
    if listed_ranges(world.state_file()) is None or listed_bytes(world.state_file()) < listed_bytes_of(before):
        world.fail("the state file changed under the frozen disk into %r (it was %r)" % (after[:300], before[:300]))
    world.step("the state file is a later one, whole")


def listed_bytes_of(document):
    return sum(int(chunk.get("size")) for chunk in ElementTree.fromstring(document).iter("Chunk"))


def kill_midway_while_frozen(world):
    """The disk frozen under a running download, an engine thread waiting
    for it, then kill -9; the thawed state file is the old or a new one,
    whole, and the engine started again completes the file from it."""
    start_midway(world)
    before = read_bytes(world.state_file())
    prober = freeze_with_prober(world)
    pid = world.engine.process.pid
    waiting = world.wait_for(lambda: threads_waiting_for_disk(pid), "an engine thread to wait for the frozen disk")
    world.step("engine threads waiting for the disk: %s" % waiting)
    enough = prober.count() + PROBES_WHILE_FROZEN_MIDWAY
    world.wait_for(lambda: prober.count() >= enough, "%d more answers to /status" % PROBES_WHILE_FROZEN_MIDWAY)
    end_prober(world, prober)
    world.engine.kill()
    world.loop_disk.thaw()
    world.step("killed the engine at %d bytes sent, thawed" % world.peer.sent(world.file.tth))
    world.peer.set_rate(None)
    world.wait_for(lambda: world.engine.process.poll() is not None, "the killed engine to be gone", SETUP_SECONDS)
    check_state_file_kept(world, before)
    world.restart_engine(killed=True)
    check_finished(world, world.file.name)


def wait_held_without_space(world):
    def held():
        row = world.row()
        return row if row and NO_SPACE_ERROR in row.get("Error", "") and row.get("Speed") == "0" else None
    row = world.wait_for(held, "the row to show %r and speed 0" % NO_SPACE_ERROR)
    world.step("the row: %s, at %d bytes sent" % (row.get("Error"), world.peer.sent(world.file.tth)))


def disk_full_midway(restart):
    """restart: the engine stopped and started again once the space is
    free (the download stays paused), before "continue"."""
    def run(world):
        start_midway(world)
        prober = StatusProber(world.api, PROBE_INTERVAL, ANSWER_BOUND).start()
        world.prober = prober
        world.step("the tmpfs is full (%d bytes of filler)" % world.tmpfs.use_up_space())
        wait_held_without_space(world)
        probe_while_held(world, prober)
        end_prober(world, prober, "the disk was full")
        world.tmpfs.free_space()
        world.peer.set_rate(None)
        if restart:
            world.restart_engine()
            world.wait_for(lambda: (world.row() or {}).get("Priority") == "pause",
                           "the download to be queued again, paused")
        world.api.ok("/downloads/continue?" + world.file.xt())
        wait_completed(world, watch_mismatch=True)
        check_finished(world, world.file.name)
    return run


def continue_on_frozen_disk(held_by_full_disk):
    """A download held mid-way (in error by a full disk, which is then
    freed, or paused), "continue" asked while the disk is frozen: it is
    answered within the bound while its job (the data file's opening and
    the state file's load, or the writes) waits for the disk."""
    def run(world):
        start_midway(world)
        if held_by_full_disk:
            filler = os.path.join(world.loop_disk.mount_point, "filler")
            world.step("the disk is full (%d bytes of filler)" % fill_until_full(filler))
            wait_held_without_space(world)
            os.unlink(filler)
            job = "the data file's opening"
        else:
            world.api.ok("/downloads/pause?" + world.file.xt())
            world.wait_for(lambda: (world.row() or {}).get("Speed") == "0", "the paused download's speed to be 0")
            world.step("paused at %d bytes sent" % world.peer.sent(world.file.tth))
            job = "a write of the download"
        waiting_before = disk_waiters(world)
        prober = freeze_with_prober(world)
        world.peer.set_rate(None)
        started = time.monotonic()
        world.api.frozen("/downloads/continue?" + world.file.xt())
        took = time.monotonic() - started
        world.figures.append("\"continue\" answered in %.3f s while frozen" % took)
        if took > ANSWER_BOUND:
            world.problems.append("\"continue\" took %.3f s while the disk was frozen" % took)
        wait_job_on_frozen_disk(world, waiting_before, job)
        probe_while_held(world, prober)
        thaw_and_end_prober(world, prober)
        wait_completed(world, watch_mismatch=True)
        check_finished(world, world.file.name)
    return run


# ------------------------------------------- a home that fails or is killed

SAVE_FAILED_LINE = "Settings could not be saved"
LIST_FAILED_LINE = "Cannot write "
QUEUE_FILE = "downloads.xml"


def break_home(world, room=0):
    """The home's disk full but for `room` bytes (a tmpfs) or turned
    read-only (ext4)."""
    if world.tmpfs:
        world.step("the home's tmpfs is full (%d bytes of filler)" % world.tmpfs.use_up_space(room))
    else:
        world.loop_disk.remount(read_only=True)
        world.step("the home's disk is read-only")


def mend_home(world):
    if world.tmpfs:
        world.tmpfs.free_space()
    else:
        world.loop_disk.remount(read_only=False)
    world.step("the home's disk is fine again")


def settings_save_fails(world):
    """"/settings/set" answers 500 while the settings file cannot be
    written; the value stays in effect, the old file is kept whole, and
    the next set once the disk is fine saves it."""
    world.start_engine(conf_in_home=True)
    old = saved_settings(world)
    if listed_settings(world)["DownloadSlots"] == NEW_SLOTS:
        world.fail("the engine has %s download slots before they are set" % NEW_SLOTS)
    break_home(world)
    status, body = world.api.get(set_target("DownloadSlots", NEW_SLOTS), STEP_SECONDS)
    world.step("the set answered %d %r" % (status, body[:80]))
    if status != 500:
        world.fail("the set answered %d, not 500, while its save could not be written" % status)
    status_fields(world)
    expect_settings(world, {"DownloadSlots": NEW_SLOTS}, "after the failed save")
    if saved_settings(world) != old:
        world.fail("the failed save changed the settings file: %s, not %s" % (saved_settings(world), old))
    if os.path.exists(world.engine.conf + ".tmp"):
        world.fail("the failed save left %s.tmp" % os.path.basename(world.engine.conf))
    if SAVE_FAILED_LINE not in engine_errors(world):
        world.fail("the engine's standard error has no line with %r" % SAVE_FAILED_LINE)
    mend_home(world)
    world.api.ok(set_target("DownloadSlots", NEW_SLOTS))
    expect_saved(world, {"DownloadSlots": NEW_SLOTS})


def settings_save_killed_while_frozen(world):
    """kill -9 while a set's save waits for the frozen home: the settings
    file holds the old or the new slot count, whole, and the engine starts
    with it; its next set saves again."""
    prober, waiting_before = freeze_idle_home(world)
    old_slots = listed_settings(world)["DownloadSlots"]
    held = HeldRequests(world.api, [set_target("DownloadSlots", NEW_SLOTS)])
    wait_job_on_frozen_disk(world, waiting_before, "the settings file's save")
    end_prober(world, prober)
    world.engine.kill()
    world.loop_disk.thaw()
    world.step("killed the engine, thawed")
    if held.statuses():
        world.fail("the set was answered %s before its save was done" % held.statuses())
    world.restart_engine(killed=True)
    try:
        saved = saved_settings(world)
    except (OSError, ElementTree.ParseError) as error:
        world.fail("the settings file is broken after the kill: %s" % error)
    slots = saved.get("DownloadSlots", old_slots)
    if slots not in (old_slots, NEW_SLOTS):
        world.fail("the settings file holds %r download slots, neither the old %s nor the new %s"
                   % (slots, old_slots, NEW_SLOTS))
    world.figures.append("after the kill the settings file holds %s slots (%s)"
                         % (slots, "new" if slots == NEW_SLOTS else "old"))
    expect_settings(world, {"DownloadSlots": slots}, "started again")
    again = "3" if slots == NEW_SLOTS else NEW_SLOTS
    world.api.ok(set_target("DownloadSlots", again))
    expect_saved(world, {"DownloadSlots": again})


def list_files_fail_at_end(killed, room=0):
    """The last piece comes while the home (the lists, the state files)
    cannot be written and the download folder is fine: the API keeps
    answering and the failure shows; once the disk is fine, the engine
    started again (after a normal stop, or after kill -9: what the failing
    disk kept must be enough) completes the file without fetching it
    again. A full home fails the first write at the end, the state file's;
    with two pages left (room) on the tmpfs, the state file, the record of
    the final name and "unverified.xml" still fit (a replaced file gives its
    page back only after the rename; the record and "unverified.xml" are
    new files, a page each) and the queue's rewrite fails, after the rename
    to the final name."""
    def run(world):
        world.start_engine()
        hold_last_piece(world)
        break_home(world, room)
        world.peer.release(world.file.tth)
        world.wait_for(lambda: last_piece_sent(world), "the peer to send the last piece")

        def seen():
            row = world.row()
            if row and row.get("Error"):
                return "the row: %s" % row["Error"]
            lines = [line for line in engine_errors(world).splitlines() if LIST_FAILED_LINE in line]
            return "standard error: %s" % lines[0] if lines else None
        shown = world.wait_for(seen, "the failure to show in the row or on standard error")
        world.step("seen in %s" % shown)
        world.figures.append("the failure was seen in %s" % shown.split(":")[0])
        status_fields(world)
        world.step("folder %s; completed %s" % (world.folder(), world.api.completed_names()))
        if room and (QUEUE_FILE not in shown or world.file.name not in world.folder()):
            world.fail("the failure came before the final rename, not at the queue's rewrite (%s)" % shown)
        mend_home(world)
        if killed:
            world.engine.kill()
        world.restart_engine(killed=killed)
        wait_completed(world, watch_mismatch=True)
        check_finished(world, world.file.name)
    return run


def kill_at_end_while_home_hangs(world):
    """As A, but only the home hangs: the last piece and the rename reach
    the download folder's fine disk."""
    world.start_engine()
    hold_last_piece(world)
    prober = freeze_with_prober(world)
    release_into_frozen_disk(world)
    end_prober(world, prober)
    world.figures.append("at the kill the folder held %s" % world.folder())
    world.engine.kill()
    world.loop_disk.thaw()
    world.step("killed the engine, thawed")
    world.restart_engine(killed=True)
    check_finished(world, world.file.name)




# ------------------------------------ a ".part" changed behind the engine

# A bad file is fetched once more whole: the file, then the file again.
CHANGED_MAX_RATIO = 2.1
LOST_ERROR = "deleted or replaced"


def part_path(world):
    return os.path.join(world.download_dir, world.file.name + ".part")


def cut_part(world):
    os.truncate(part_path(world), 0)


def write_over_part(world):
    """1 MiB of other bytes inside the first listed range, the size kept."""
    offset, size = listed_ranges(world.state_file())[0]
    with open(part_path(world), "r+b") as part:
        part.seek(offset + size // 4)
        part.write(pseudo_random_bytes(MIB, "other bytes"))


def delete_part(world):
    os.unlink(part_path(world))


def replace_folder(world):
    os.rename(world.download_dir, world.download_dir.rstrip("/") + ".old")
    os.makedirs(world.download_dir)


def wait_shared_or_held(world):
    """The file shared under its name, byte-equal; or the download held
    with an error, its file neither shared nor completed. Which one."""
    final_path = os.path.join(world.download_dir, world.file.name)

    def outcome():
        if final_path in world.api.shared_paths():
            return "shared"
        row = world.row()
        return "held" if row and row.get("Error") else None
    way = world.wait_for(outcome, "the file to be shared or the download held", DOWNLOAD_SECONDS)
    if way == "shared":
        if read_bytes(final_path) != world.file.data:
            world.fail("a file not byte-equal to its TTH is shared")
        return way
    if final_path in world.api.shared_paths() or world.file.tth in world.api.completed_names():
        world.fail("the download is held, but its file is shared or completed")
    world.step("held with %r at %d bytes sent" % (world.row().get("Error"), world.peer.sent(world.file.tth)))
    return way


def continue_once(world):
    """"continue", after which the download must not be held again."""
    world.api.ok("/downloads/continue?" + world.file.xt())

    def completed():
        row = world.row()
        if row and row.get("Error") and row.get("Priority") == "pause":
            world.fail("held again after one \"continue\" (%s)" % row.get("Error"))
        return world.file.tth in world.api.completed_names()
    world.wait_for(completed, "the download to complete after one \"continue\"", DOWNLOAD_SECONDS)


def part_changed(change, paused, restart_when_held=False):
    def run(world):
        start_midway(world)
        if paused:
            world.api.ok("/downloads/pause?" + world.file.xt())
            world.wait_for(lambda: (world.row() or {}).get("Speed") == "0", "the paused download's speed to be 0")
        change(world)
        world.step("%s the .part at %d bytes sent" % (change.__name__, world.peer.sent(world.file.tth)))
        if paused:
            world.peer.set_rate(None)
            world.api.ok("/downloads/continue?" + world.file.xt())
        elif change in (delete_part, replace_folder):
            # Noticed at the next state save, while the peer still sends.
            world.wait_for(lambda: LOST_ERROR in (world.row() or {}).get("Error", ""),
                           "the row to show %r" % LOST_ERROR)
            if world.peer.sent(world.file.tth) >= world.file.size:
                world.fail("the loss was shown only once the peer had sent the whole file")
            world.peer.set_rate(None)
        else:
            world.peer.set_rate(None)
        if wait_shared_or_held(world) == "held":
            if restart_when_held:
                world.restart_engine()
                world.wait_for(lambda: (world.row() or {}).get("Priority") == "pause",
                               "the download to be queued again, paused")
                final_path = os.path.join(world.download_dir, world.file.name)
                if final_path in world.api.shared_paths() or world.file.tth in world.api.completed_names():
                    world.fail("after a restart the file that failed its check is shared or completed")
            continue_once(world)
        check_finished(world, world.file.name, max_sent=CHANGED_MAX_RATIO * world.file.size)
    return run


# ------------------------------------------- a folder or disk away a moment

# What a ".part" whose folder or disk comes back costs: the bytes taken in
# since the last state save before it went, fetched again; at AWAY_RATE
# about a second's worth, a few per cent of the file.
AWAY_MAX_RATIO = 1.10
AWAY_FILE_BYTES = 32 * MIB
AWAY_RATE = 1 * MIB
# A user tidying folders.
AWAY_SECONDS = 3
NOT_AVAILABLE = "The download folder is not available: "
PAUSED_LINE = " paused: "


def wait_held(world):
    """The row in error, paused; its error."""
    def held():
        row = world.row()
        return row.get("Error") if row and row.get("Error") and row.get("Priority") == "pause" else None
    error = world.wait_for(held, "the download to be held with an error")
    world.step("held with %r at %d bytes sent" % (error, world.peer.sent(world.file.tth)))
    return error


def expect_not_available(world, error):
    """Not fatal: the figures after it still tell."""
    wanted = NOT_AVAILABLE + world.download_dir.rstrip("/")
    if error != wanted:
        world.problems.append("the row says %r, not %r" % (error, wanted))


def continue_makes_nothing(world, made_nothing):
    """"continue" while the folder is away: the download is held again
    with the folder's text, and nothing is made (made_nothing() says)."""
    pauses = engine_errors(world).count(PAUSED_LINE)
    world.api.ok("/downloads/continue?" + world.file.xt())
    # Its opening's failure pauses it again (a line on standard error).
    world.wait_for(lambda: engine_errors(world).count(PAUSED_LINE) > pauses or not made_nothing(),
                   "the opening after \"continue\" to come back")
    if not made_nothing():
        world.fail("\"continue\" while the folder is away made %s" % made_nothing.__doc__)
    expect_not_available(world, wait_held(world))


def folder_away(continue_while_away=False):
    def run(world):
        start_midway(world, AWAY_RATE)
        away = world.download_dir.rstrip("/") + ".away"
        os.rename(world.download_dir, away)
        renamed = time.monotonic()
        world.step("the folder renamed away at %d bytes sent" % world.peer.sent(world.file.tth))
        expect_not_available(world, wait_held(world))
        if continue_while_away:
            def no_folder():
                """the folder again"""
                return not os.path.exists(world.download_dir)
            continue_makes_nothing(world, no_folder)
        time.sleep(max(0.0, renamed + AWAY_SECONDS - time.monotonic()))
        os.rename(away, world.download_dir)
        world.step("the folder is back")
        world.peer.set_rate(None)
        continue_once(world)
        check_finished(world, world.file.name, max_sent=AWAY_MAX_RATIO * world.file.size)
    return run


def disk_away(continue_while_away=False, another_device=False):
    """umount -l, as a desktop does with a busy disk: the engine must let
    its files there go (the loop device is detached only then) before the
    disk is mounted again; another_device: through another loop device
    than before, as a stick plugged in again gets another device name."""
    def run(world):
        start_midway(world, AWAY_RATE)
        disk = world.loop_disk
        before = os.stat(disk.mount_point).st_dev
        device = "/dev/" + disk.device()
        subprocess.run(["umount", "-l", disk.mount_point], check=True)
        world.step("the disk unmounted lazily at %d bytes sent" % world.peer.sent(world.file.tth))
        expect_not_available(world, wait_held(world))
        world.wait_for(lambda: not disk_still_held(disk), "the engine to let go of the unmounted disk")
        if continue_while_away:
            def nothing_made():
                """something in the empty mount point"""
                return not os.path.exists(world.download_dir) or not os.listdir(world.download_dir)
            continue_makes_nothing(world, nothing_made)
        mount_again(world, device, before, another_device)
        world.peer.set_rate(None)
        continue_once(world)
        check_finished(world, world.file.name, max_sent=AWAY_MAX_RATIO * world.file.size)
    return run


def mount_again(world, device, before, another_device):
    """The disk mounted again at its mount point, through another loop
    device than `device` (which it had, with the device number `before`)
    when another_device."""
    disk = world.loop_disk
    taken = take_loop_device(world, device) if another_device else None
    mounted = disk.mount()
    if taken:
        subprocess.run(["losetup", "-d", taken])
    if mounted.returncode != 0:
        world.fail("mounting the disk again failed: %s" % mounted.stdout.decode(errors="replace"))
    after = os.stat(disk.mount_point).st_dev
    world.step("the disk is mounted again (device %x, before %x)" % (after, before))
    if another_device and after == before:
        world.fail("the disk came back on the same device")


def disk_away_at_start(world):
    """The engine started while the disk whose root is the download folder
    is not mounted: the empty mount point is not where the listed bytes
    are, so nothing is made there and the row names the folder; once the
    disk is back, one "continue" ends the download from its listing."""
    start_midway(world, AWAY_RATE)
    disk = world.loop_disk

    def unmount(w):
        subprocess.run(["umount", disk.mount_point], check=True)
        w.step("the disk unmounted while the engine is stopped")
    world.restart_engine(meanwhile=unmount)
    expect_not_available(world, wait_held(world))
    made = os.listdir(world.download_dir)
    if made:
        world.fail("the start made %r in the empty mount point" % made)
    mounted = disk.mount()
    if mounted.returncode != 0:
        world.fail("mounting the disk again failed: %s" % mounted.stdout.decode(errors="replace"))
    world.step("the disk is mounted again")
    world.peer.set_rate(None)
    continue_once(world)
    check_finished(world, world.file.name, max_sent=AWAY_MAX_RATIO * world.file.size)


# What a disk that comes back costs on file systems whose device number
# does not last (XFS: its statfs identity is made of it; ntfs-3g: a FUSE
# file system) or whose identity differs: at most the bytes taken in since
# the last state save, as on ext4.
DISK_BACK_MAX_RATIO = 1.15
# One "continue" that starts over: the quarter sent before, then the file.
STARTED_OVER_MAX_RATIO = 1.15 + 1.0


def full_then_mounted_elsewhere(world):
    """The disk fills up under the running download (held with "No space
    left on device"), is unmounted once the engine let go of it, and
    mounted again through another loop device, as a disk re-plugged; its
    room freed, one "continue" ends the download from its listing."""
    start_midway(world, AWAY_RATE)
    disk = world.loop_disk
    filler = os.path.join(disk.mount_point, "filler")
    world.step("the disk is full (%d bytes of filler)" % fill_until_full(filler))
    wait_held_without_space(world)
    before = os.stat(disk.mount_point).st_dev
    device = "/dev/" + disk.device()
    world.wait_for(disk.unmount, "the engine to let go of the full disk, so that it unmounts")
    world.step("the disk unmounted")
    mount_again(world, device, before, another_device=True)
    os.remove(filler)
    world.peer.set_rate(None)
    continue_once(world)
    check_finished(world, world.file.name, max_sent=DISK_BACK_MAX_RATIO * world.file.size)


def unmount_lazily(world):
    """umount -l under the running download; returns the loop device and
    the device number the disk had, once the engine let go of it."""
    disk = world.loop_disk
    before = os.stat(disk.mount_point).st_dev
    device = "/dev/" + disk.device()
    subprocess.run(["umount", "-l", disk.mount_point], check=True)
    world.step("the disk unmounted lazily at %d bytes sent" % world.peer.sent(world.file.tth))
    expect_not_available(world, wait_held(world))
    world.wait_for(lambda: not disk_still_held(disk), "the engine to let go of the unmounted disk")
    return device, before


def part_deleted_while_away(world):
    """The disk unmounted under the running download; elsewhere (another
    computer) its ".part" is deleted; mounted again through another loop
    device, the folder is there without it: one "continue" starts over."""
    start_midway(world, AWAY_RATE)
    disk = world.loop_disk
    device, before = unmount_lazily(world)
    elsewhere = os.path.join(world.work, "elsewhere")
    os.makedirs(elsewhere)
    subprocess.run(["mount", "-o", "loop", disk.image, elsewhere], check=True)
    try:
        os.remove(os.path.join(elsewhere, os.path.relpath(part_path(world), disk.mount_point)))
    finally:
        subprocess.run(["umount", elsewhere], check=True)
    world.step("the .part deleted elsewhere")
    mount_again(world, device, before, another_device=True)
    world.peer.set_rate(None)
    continue_once(world)
    check_finished(world, world.file.name, max_sent=STARTED_OVER_MAX_RATIO * world.file.size)


def another_disk_at_its_place(world):
    """The disk (whose root is the download folder) unmounted under the
    running download, and another ext4 disk (another UUID) mounted at its
    mount point through the very loop device it had, so that the device
    numbers are equal: "continue" keeps the download held and writes
    nothing onto that disk. Once its own disk is back (through the same
    loop device), one "continue" ends it from its listing."""
    start_midway(world, AWAY_RATE)
    disk = world.loop_disk
    device, before = unmount_lazily(world)
    other = os.path.join(world.work, "other-disk.img")
    with open(other, "wb") as image:
        image.truncate(64 * MIB)
    subprocess.run(["mkfs.ext4", "-q", "-F", other], check=True)
    subprocess.run(["mount", "-o", "loop=" + device, other, disk.mount_point], check=True)
    try:
        if os.stat(disk.mount_point).st_dev != before:
            world.fail("the other disk did not get the device number the download's had")
        there = sorted(os.listdir(disk.mount_point))
        world.step("another disk at the mount point through %s, holding %s" % (device, there))

        def nothing_made():
            """something on the other disk"""
            return sorted(os.listdir(disk.mount_point)) == there
        continue_makes_nothing(world, nothing_made)
    finally:
        unmounted = subprocess.run(["umount", disk.mount_point], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if unmounted.returncode != 0:
        world.fail("the other disk could not be unmounted (the engine holds a file there?): %s"
                   % unmounted.stdout.decode(errors="replace"))
    mounted = disk.mount(device)
    if mounted.returncode != 0:
        world.fail("mounting the disk again failed: %s" % mounted.stdout.decode(errors="replace"))
    world.step("its own disk is back through %s" % device)
    world.peer.set_rate(None)
    continue_once(world)
    check_finished(world, world.file.name, max_sent=DISK_BACK_MAX_RATIO * world.file.size)


def part_given_a_second_name(world):
    """A backup (cp -al) gives the running download's ".part" a second
    name on its disk: the engine's own file goes on without a "continue"."""
    start_midway(world, AWAY_RATE)
    backup = os.path.join(world.loop_disk.mount_point, "backup.part")
    os.link(part_path(world), backup)
    world.step("the .part given a second name at %d bytes sent" % world.peer.sent(world.file.tth))
    world.peer.set_rate(None)
    if wait_shared_or_held(world) == "held":
        world.fail("held after the .part got a second name: %s" % (world.row() or {}).get("Error"))
    check_finished(world, world.file.name, max_sent=DISK_BACK_MAX_RATIO * world.file.size)


# A start while the folder is away: what the stop and the start may cost
# beside the bytes taken in since the last state save before it went.
STARTED_AWAY_MAX_RATIO = 1.15


def expect_held_at_start(world, folder_gone):
    """After a start: the row is listed, held with the folder's text, and
    the start made nothing where the folder was (folder_gone() says what
    it finds there, None for nothing)."""
    expect_not_available(world, wait_held(world))
    made = folder_gone()
    if made:
        world.fail("the start made %s" % made)


def folder_renamed_away_at_start(while_running):
    """The configured download folder renamed away (a user tidying
    folders): while the download runs (the engine holds it), then a stop
    and a start while it is still away; or while the engine is stopped.
    The start makes no folder at the old name and holds the download;
    renamed back, one "continue" ends it from its listing."""
    def run(world):
        start_midway(world, AWAY_RATE)
        away = world.download_dir.rstrip("/") + ".away"

        def rename_away(w):
            os.rename(w.download_dir, away)
            w.step("the folder renamed away at %d bytes sent" % w.peer.sent(w.file.tth))
        if while_running:
            rename_away(world)
            expect_not_available(world, wait_held(world))
            world.restart_engine()
        else:
            world.restart_engine(meanwhile=rename_away)

        def made_at_the_old_name():
            return "the folder %s again (%s)" % (world.download_dir, os.listdir(world.download_dir)) \
                if os.path.lexists(world.download_dir) else None
        expect_held_at_start(world, made_at_the_old_name)
        os.rename(away, world.download_dir)
        world.step("the folder is back")
        world.peer.set_rate(None)
        continue_once(world)
        check_finished(world, world.file.name, max_sent=STARTED_AWAY_MAX_RATIO * world.file.size)
    return run


def disk_away_at_start_elsewhere(linked):
    """A download paused a quarter of the way in on a disk, in a folder
    below the disk's root; the user sets another download folder (or, when
    linked, the download folder is a symbolic link into the disk); stop;
    the disk unmounted (its mount point left empty, the link dangling);
    start. The download is a row, held with its folder's text, that
    answers "pause" and "continue" (held again, nothing made); once the
    disk is mounted again one "continue", with no restart, ends it."""
    def run(world):
        disk = world.loop_disk
        if linked:
            link = os.path.join(world.work, "linked-downloads")
            os.symlink(world.download_dir.rstrip("/"), link)
            world.download_dir = link + "/"
        start_midway(world, AWAY_RATE)
        pause(world)
        if not linked:
            elsewhere = os.path.join(world.work, "elsewhere")
            world.api.ok(set_target("DownloadDirectory", elsewhere))
            world.step("the download folder set to %s" % elsewhere)

        def unmount(w):
            subprocess.run(["umount", disk.mount_point], check=True)
            w.step("the disk unmounted while the engine is stopped")
        world.restart_engine(meanwhile=unmount)

        def made_on_the_empty_mount_point():
            made = os.listdir(disk.mount_point)
            return "%r in the empty mount point" % made if made else None
        expect_held_at_start(world, made_on_the_empty_mount_point)
        world.api.ok("/downloads/pause?" + world.file.xt())
        if (world.row() or {}).get("Priority") != "pause":
            world.fail("\"pause\" on the held download left it %r" % world.row())

        def nothing_made():
            """something in the empty mount point"""
            return not os.listdir(disk.mount_point)
        continue_makes_nothing(world, nothing_made)
        mounted = disk.mount()
        if mounted.returncode != 0:
            world.fail("mounting the disk again failed: %s" % mounted.stdout.decode(errors="replace"))
        world.step("the disk is mounted again")
        world.peer.set_rate(None)
        continue_once(world)
        check_finished(world, world.file.name, max_sent=STARTED_AWAY_MAX_RATIO * world.file.size)
    return run


def disk_away_at_start_deleted(world):
    """As disk_away_at_start_elsewhere: the download held at the start
    with its disk away is deleted: 200, the row goes, and the queue file
    no longer lists it."""
    disk = world.loop_disk
    start_midway(world, AWAY_RATE)
    pause(world)
    world.api.ok(set_target("DownloadDirectory", os.path.join(world.work, "elsewhere")))

    def unmount(w):
        subprocess.run(["umount", disk.mount_point], check=True)
    world.restart_engine(meanwhile=unmount)
    expect_held_at_start(world, lambda: os.listdir(disk.mount_point) or None)
    world.api.ok("/downloads/del?" + world.file.xt())
    world.wait_for(lambda: world.row() is None, "the deleted download's row to go")
    world.wait_for(lambda: not lists_tth(world, "downloads.xml"), "the queue file to let go of the download")
    if os.listdir(disk.mount_point):
        world.fail("the delete made %r in the empty mount point" % os.listdir(disk.mount_point))


def part_copied_over(world):
    """A sync tool replaces the running ".part" with a copy of itself (to a
    temporary name, renamed over it, as rsync without --inplace does)."""
    part = part_path(world)
    copy = os.path.join(world.download_dir, ".%s.sync-tmp" % os.path.basename(part))
    shutil.copyfile(part, copy)
    os.rename(copy, part)


def held_reason_kept_over_a_start(world):
    """The running ".part" replaced by a copy of itself; once the engine
    holds the download, a stop and a start: the row shows why it is held
    (or the download goes on by itself), and it ends byte-equal after at
    most one "continue"."""
    start_midway(world)
    part_copied_over(world)
    world.step("the .part replaced by a copy at %d bytes sent" % world.peer.sent(world.file.tth))
    world.wait_for(lambda: LOST_ERROR in (world.row() or {}).get("Error", ""),
                   "the row to show %r" % LOST_ERROR)
    held_with = world.row().get("Error")
    world.restart_engine()

    def shown():
        row = world.row()
        if row is None:
            return None
        if row.get("Priority") != "pause":
            return "going on"
        return "held with %r" % row.get("Error") if row.get("Error") else None
    try:
        way = wait_until(shown, STEP_SECONDS, "the row to say why", interval=0.05)
    except BenchError:
        world.fail("after the start the download is paused with no reason (it was held with %r)" % held_with)
    world.step("after the start: %s" % way)
    world.peer.set_rate(None)
    if way == "going on":
        wait_completed(world)
    else:
        if held_with not in way:
            world.problems.append("after the start the row says %s, not %r" % (way, held_with))
        continue_once(world)
    check_finished(world, world.file.name, max_sent=CHANGED_MAX_RATIO * world.file.size)


def take_loop_device(world, device):
    """The loop device the disk was on, taken by an image of its own, so
    that the disk is mounted through another one; None when somebody else
    took it already (which does as well)."""
    image = os.path.join(world.work, "other.img")
    with open(image, "wb") as other:
        other.truncate(MIB)
    attached = subprocess.run(["losetup", device, image], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return device if attached.returncode == 0 else None


def disk_still_held(disk):
    """The lazily unmounted disk's loop device is there while anything
    holds a file on it."""
    return subprocess.run(["losetup", "-n", "-O", "NAME", "-j", disk.image],
                          stdout=subprocess.PIPE).stdout.decode().split()


# --------------------------------------- bytes past a ".part"'s end, links


def append_past_end(world):
    """1 MiB of other bytes past the download's size."""
    with open(part_path(world), "r+b") as part:
        part.seek(world.file.size)
        part.write(pseudo_random_bytes(MIB, "appended"))


def pause(world):
    world.api.ok("/downloads/pause?" + world.file.xt())
    world.wait_for(lambda: (world.row() or {}).get("Speed") == "0", "the paused download's speed to be 0")
    world.step("paused at %d bytes sent" % world.peer.sent(world.file.tth))


def bytes_appended(stopped):
    """Ends byte-equal without a TTH mismatch, no more "continue" and
    nothing fetched again."""
    def run(world):
        start_midway(world)
        if stopped:
            world.peer.set_rate(None)
            world.restart_engine(meanwhile=append_past_end)
        else:
            pause(world)
            append_past_end(world)
            world.peer.set_rate(None)
            world.api.ok("/downloads/continue?" + world.file.xt())
        world.step("appended past the end")
        if wait_shared_or_held(world) == "held":
            world.fail("held with %r: the bytes past the end went into its check" % world.row().get("Error"))
        check_finished(world, world.file.name, max_sent=AWAY_MAX_RATIO * world.file.size)
    return run


def user_file(world, kind):
    """A user's file of the download's size: beside the download folder on
    its disk for a hard link, off the disk for a symbolic one."""
    folder = os.path.join(world.loop_disk.mount_point if kind == "hard" else world.work, "user")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "own.avi")
    with open(path, "wb") as own:
        own.write(pseudo_random_bytes(world.file.size, "the user's own"))
    return path


def link_in(kind, target, path):
    """Put in place of path at once, as a program that saves a file does."""
    beside = path + ".new"
    if kind == "hard":
        os.link(target, beside)
    else:
        os.symlink(target, beside)
    os.rename(beside, path)


def part_linked(kind, when):
    """The ".part" replaced by a link to a user's file of the same size:
    that file keeps its bytes, and the download ends byte-equal in a file
    of its own after at most one "continue"."""
    def run(world):
        start_midway(world)
        target = user_file(world, kind)
        before = read_bytes(target)
        link = lambda w: link_in(kind, target, part_path(w))  # noqa: E731
        if when == "paused":
            pause(world)
            link(world)
            world.peer.set_rate(None)
            world.api.ok("/downloads/continue?" + world.file.xt())
        elif when == "running":
            link(world)
            world.step("linked at %d bytes sent" % world.peer.sent(world.file.tth))
            # Noticed at the next state save, while the peer still sends.
            world.wait_for(lambda: LOST_ERROR in (world.row() or {}).get("Error", ""),
                           "the row to show %r" % LOST_ERROR)
            world.peer.set_rate(None)
        else:
            world.peer.set_rate(None)
            world.restart_engine(meanwhile=link)
        world.step("the .part is a %s link" % kind)
        if wait_shared_or_held(world) == "held":
            if when == "paused":
                world.fail("held after the \"continue\" that ended the pause")
            continue_once(world)
        if read_bytes(target) != before:
            world.fail("the user's file was written")
        final_path = os.path.join(world.download_dir, world.file.name)
        status = os.lstat(final_path) if os.path.lexists(final_path) else None
        if status and (not stat.S_ISREG(status.st_mode) or status.st_nlink != 1):
            world.fail("the finished file is not a regular file of one name (mode %o, %d names)"
                       % (status.st_mode, status.st_nlink))
        check_finished(world, world.file.name, max_sent=CHANGED_MAX_RATIO * world.file.size)
    return run


# ------------------------------------ the name and file a download owns

# A file whose whole-file check takes long enough for the engine to be
# stopped before it ends, the instant its final name appears.
CHECKED_FILE_BYTES = 48 * MIB
MOVED_AWAY = "moved away.avi"


def in_folder(world, name):
    return os.path.join(world.download_dir, name)


def write_in_folder(world, name, data):
    with open(in_folder(world, name), "wb") as out:
        out.write(data)


def read_or_none(path):
    try:
        return read_bytes(path)
    except OSError:
        return None


def lists_tth(world, list_name):
    """Whether the engine's list file (in its incomplete folder) names the
    download's TTH."""
    return world.file.tth.encode() in (read_or_none(os.path.join(world.incomplete, list_name)) or b"")


def killed_at_the_numbered_name(world):
    """Another program saves a file of the download's very size under its
    name while it runs, so the download gets "<name>(1).<ext>"; the engine
    is killed (-9) the instant that name appears, before the lists are
    rewritten. Started again, it finds the file under the name it got
    (recorded before the rename), checks and shares it without a byte
    fetched, and leaves the other program's file as it is."""
    world.start_engine()
    hold_last_piece(world)
    theirs = pseudo_random_bytes(world.file.size, "another program's film")
    write_in_folder(world, world.file.name, theirs)
    numbered = numbered_name(world.file.name, 1)
    pid = world.engine.process.pid
    watch = FolderWatch(world.download_dir)
    try:
        world.peer.release(world.file.tth)
        if not watch.wait_for(numbered, DOWNLOAD_SECONDS, lambda: os.kill(pid, signal.SIGKILL)):
            world.fail("the download never got the name %r" % numbered)
    finally:
        watch.close()
    world.engine.process.wait(SETUP_SECONDS)
    listed = [name for name in ("unverified.xml", QUEUE_FILE) if lists_tth(world, name)]
    # On a loaded machine the kill may land only after the end is over: the
    # file is then in "share.xml", and must be shared again after the start.
    shared_before = not listed and world.file.tth.encode() in (read_or_none(share_file(world)) or b"")
    if shared_before:
        listed = ["share.xml (the kill came after the end)"]
    world.figures.append("killed as %r appeared; then listed in %s" % (numbered, " and ".join(listed) or "nothing"))
    if not listed:
        world.fail("killed as %r appeared, the file is listed in no list and not in share.xml" % numbered)
    sent = world.peer.sent(world.file.tth)
    world.restart_engine(killed=True)
    check_finished(world, numbered, others={world.file.name: theirs}, max_sent=sent, shared_before=shared_before)


def own_file_saved_while_checked(world):
    """The download ends with a bad byte, so its file is hashed whole. The
    instant it has its final name, the user moves it away and saves their
    own file under that name (the engine stopped meanwhile, so that its
    check cannot end first). After "TTH mismatch" the user's file is as they
    saved it, and the download, back in the queue under another name,
    ends byte-equal there after one "continue"."""
    world.start_engine()
    world.peer.corrupt_once(world.file.tth, world.file.size // 2)
    final = in_folder(world, world.file.name)
    mine = pseudo_random_bytes(5 * MIB, "the user's own film")
    swapped = []
    pid = world.engine.process.pid

    def save_own_while_stopped():
        os.kill(pid, signal.SIGSTOP)
        try:
            if os.path.exists(final) and not os.path.exists(final + ".part"):
                os.rename(final, in_folder(world, MOVED_AWAY))
                write_in_folder(world, world.file.name, mine)
                swapped.append(True)
        finally:
            os.kill(pid, signal.SIGCONT)
    watch = FolderWatch(world.download_dir)
    try:
        add(world)
        if not watch.wait_for(world.file.name, DOWNLOAD_SECONDS, save_own_while_stopped):
            world.fail("the download never got its final name")
    finally:
        watch.close()
    if not swapped:
        world.fail("the check had ended before the engine was stopped")
    world.step("moved the engine's file away and saved the user's own")

    def held():
        row = world.row()
        return row if row and MISMATCH_ERROR in row.get("Error", "") and row.get("Priority") == "pause" else None
    row = world.wait_for(held, "the download to be queued again, paused with %r" % MISMATCH_ERROR)
    world.step("queued again as %r" % row.get("FileName"))
    if read_or_none(final) != mine:
        world.fail("the user's own %r lost its bytes" % world.file.name)
    if os.path.exists(final + ".part"):
        world.fail("the user's own file became the download's .part")
    world.api.ok("/downloads/continue?" + world.file.xt())
    check_finished(world, numbered_name(world.file.name, 1),
                   others={world.file.name: mine, MOVED_AWAY: read_bytes(in_folder(world, MOVED_AWAY))},
                   max_sent=CHANGED_MAX_RATIO * world.file.size)


def empty_file_made_at_the_name(world):
    """While the download runs, another program makes its own file under
    the download's name (empty, O_CREAT | O_EXCL, as a copy does before its
    first write) and keeps it open, writing only after the download's end.
    Its bytes are in its file under its name; the download is byte-equal,
    listed and shared as "<name>(1).<ext>"."""
    world.start_engine()
    hold_last_piece(world)
    theirs = pseudo_random_bytes(MIB, "another program's copy")
    made = os.open(in_folder(world, world.file.name), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
    try:
        world.peer.release(world.file.tth)
        wait_completed(world)
        os.write(made, theirs)
    finally:
        os.close(made)
    check_finished(world, numbered_name(world.file.name, 1), others={world.file.name: theirs})
SHARE_FILE_ERROR = "Cannot write %s: %s"
# Files in the share of the full home's case: its "share.xml" (about 1 MB)
# no longer fits in what is left.
MANY_FILES = 4000
ROOM_BESIDE_SHARE = 64 * 1024


def share_file(world):
    return os.path.join(world.home, ".config", "talvorn", "share.xml")


def share_many_files(world):
    folder = os.path.join(world.work, "many")
    os.makedirs(folder)
    for number in range(MANY_FILES):
        with open(os.path.join(folder, "file-%04d.txt" % number), "w") as small:
            small.write(str(number))
    world.api.ok("/share/add?name=many&path=" + urllib.parse.quote(folder))
    world.wait_for(lambda: os.path.getsize(share_file(world)) > ROOM_BESIDE_SHARE * 4
                   if os.path.exists(share_file(world)) else False,
                   "the share of %d files to be saved" % MANY_FILES, DOWNLOAD_SECONDS)
    world.step("shared %d files, share.xml holds %d bytes" % (MANY_FILES, os.path.getsize(share_file(world))))


def fill_home(world):
    world.step("the home's tmpfs is full but for %d bytes (%d bytes of filler)"
               % (ROOM_BESIDE_SHARE, world.tmpfs.use_up_space(ROOM_BESIDE_SHARE)))


def folder_at_share_file(world):
    if os.path.exists(share_file(world)):
        os.remove(share_file(world))
    os.makedirs(share_file(world))
    world.step("share.xml is a folder")


def remove_folder_at_share_file(world):
    os.rmdir(share_file(world))


def immutable_config(world):
    folder = os.path.dirname(share_file(world))
    subprocess.run(["chattr", "+i", folder], check=True)
    world.immutable = folder
    world.step("the config folder is immutable")


def mutable_config(world):
    subprocess.run(["chattr", "-i", world.immutable], check=True)
    world.immutable = None


def unverified_lists(world):
    try:
        with open(os.path.join(world.incomplete, "unverified.xml")) as listed:
            return world.file.tth in listed.read()
    except OSError:
        return False


def wait_held_by_share_file(world, reason, when):
    error = SHARE_FILE_ERROR % (share_file(world), reason)

    def held():
        row = world.row()
        return row if row and row.get("Error") == error else None
    world.wait_for(held, "the row to show %r %s" % (error, when), DOWNLOAD_SECONDS)
    if not unverified_lists(world):
        world.fail("\"unverified.xml\" does not list the file %s" % when)
    final_path = os.path.join(world.download_dir, world.file.name)
    if read_bytes(final_path) != world.file.data:
        world.fail("the finished file is not byte-equal %s" % when)
    world.step("held with %r %s" % (error, when))


def share_file_unwritable(break_it, reason, mend_it, restart_while_held):
    """The end of a download while "share.xml" cannot be written; once it
    can, "continue" (or a restart, restart_while_held) shares the file."""
    def run(world):
        world.start_engine()
        if world.tmpfs:
            share_many_files(world)
        hold_last_piece(world)
        break_it(world)
        world.peer.release(world.file.tth)
        wait_held_by_share_file(world, reason, "once the last piece came")
        if SHARE_FILE_ERROR % (share_file(world), reason) not in engine_errors(world):
            world.fail("the engine's standard error has no line with the share file's error")
        sent = world.peer.sent(world.file.tth)
        if restart_while_held:
            world.restart_engine()
            wait_held_by_share_file(world, reason, "after a restart")
            mend_it(world)
            world.restart_engine()
        else:
            mend_it(world)
            world.api.ok("/downloads/continue?" + world.file.xt())
        final_path = os.path.join(world.download_dir, world.file.name)
        world.wait_for(lambda: final_path in world.api.shared_paths(), "the finished file to be shared")
        world.wait_for(lambda: not unverified_lists(world), "\"unverified.xml\" to let go of the file")
        if world.row() is not None:
            world.fail("the shared file is still in the queue's list")
        world.restart_engine()
        world.wait_for(lambda: final_path in world.api.shared_paths(), "the file to be shared after a restart")
        if world.peer.sent(world.file.tth) != sent:
            world.fail("the peer sent %d bytes again" % (world.peer.sent(world.file.tth) - sent))
        world.figures.append("the peer sent %.2fx the file" % world.ratio())
    return run


def held_row_taken_off_completed(break_it, reason, mend_it, killed):
    """A row held by an unwritable "share.xml" is taken off the completed
    list ("/downloads/completed/del": 200); the engine stopped (or
    killed), the fault mended, started: the file is shared (it stayed in
    "unverified.xml"), without a byte fetched again."""
    def run(world):
        world.start_engine()
        hold_last_piece(world)
        break_it(world)
        world.peer.release(world.file.tth)
        wait_held_by_share_file(world, reason, "once the last piece came")
        sent = world.peer.sent(world.file.tth)
        status, body = world.api.get("/downloads/completed/del?" + world.file.xt())
        if status != 200:
            world.fail("/downloads/completed/del on the held row answered %d: %r" % (status, body[:200]))
        if world.file.tth in world.api.completed_names():
            world.fail("the completed list still has the file")
        # "/settings/set" answers once its save, a job on the sync thread
        # behind every list's rewrite asked before, is done: whatever the
        # delete changed on disk is there before the look and the kill.
        world.api.get(set_target("DownloadSlots", NEW_SLOTS))
        if not unverified_lists(world):
            world.fail("\"unverified.xml\" let go of a file no saved \"share.xml\" holds")
        if killed:
            world.engine.kill()
        world.restart_engine(killed=killed, meanwhile=mend_it)
        final_path = os.path.join(world.download_dir, world.file.name)
        world.wait_for(lambda: final_path in world.api.shared_paths(), "the file to be shared after the start")
        world.wait_for(lambda: not unverified_lists(world), "\"unverified.xml\" to let go of the file")
        if world.row() is not None:
            world.fail("the shared file is still in the queue's list")
        if read_bytes(final_path) != world.file.data:
            world.fail("the shared file is not byte-equal")
        if world.peer.sent(world.file.tth) != sent:
            world.fail("the peer sent %d bytes again" % (world.peer.sent(world.file.tth) - sent))
        world.figures.append("the peer sent %.2fx the file" % world.ratio())
    return run


def held_row_deleted(world):
    """Every action on a row held by "share.xml" replaced by a folder
    answers as on a download: pause 200 (still held), delete 200: the row,
    "unverified.xml"'s entry, the share's entry and the file go; a start
    with the folder removed brings none of them back."""
    world.start_engine()
    hold_last_piece(world)
    folder_at_share_file(world)
    world.peer.release(world.file.tth)
    wait_held_by_share_file(world, "Is a directory", "once the last piece came")
    for action in ("pause", "del"):
        status, body = world.api.get("/downloads/%s?%s" % (action, world.file.xt()))
        if status != 200:
            world.fail("/downloads/%s on the held row answered %d: %r" % (action, status, body[:200]))
        world.step("/downloads/%s answered 200" % action)
        if action == "pause" and (world.row() or {}).get("Priority") != "pause":
            world.fail("the held row is not paused after /downloads/pause")
    final_path = os.path.join(world.download_dir, world.file.name)
    world.wait_for(lambda: world.row() is None, "the row to go")
    world.wait_for(lambda: not unverified_lists(world), "\"unverified.xml\" to let go of the file")
    world.wait_for(lambda: not os.path.exists(final_path), "the file the end placed to go")
    if final_path in world.api.shared_paths():
        world.fail("the deleted file is still shared")
    # Nothing on disk names the file any more: a start has nothing to bring back.
    world.restart_engine(meanwhile=remove_folder_at_share_file)
    if world.row() is not None or world.file.tth in world.api.completed_names():
        world.fail("the deleted file came back after a start")
    if final_path in world.api.shared_paths() or unverified_lists(world):
        world.fail("the deleted file is shared or listed after a start")


def shut_down(disk):
    disk.shut_down()


def fail_read_only(disk):
    disk.fail_read_only()


Case = collections.namedtuple("Case", "key what run disk home_on_disk file_bytes folder_on_disk folder_at_root",
                              defaults=(True, False))
# disk: None (a plain folder), "ext4", "xfs" or "ntfs" (through ntfs-3g) with
# mount options after it, "tmpfs";
# home_on_disk: the engine's home on that disk too; file_bytes: the peer's
# file (none, and no peer, for 0); folder_on_disk: the download folder on
# that disk (else in the work folder, on a disk that does not fail);
# folder_at_root: the download folder is the disk's own root folder.
CASES = (
    Case("A1", "kill -9 at the end, the download folder hangs", kill_at_end_while_hanging, "ext4", False,
         FILE_BYTES),
    Case("A2", "kill -9 at the end, the folder and the home hang", kill_at_end_while_hanging, "ext4", True,
         FILE_BYTES),
    Case("B", "the last piece's write and the rename wait on a frozen disk", last_piece_into_frozen_disk,
         "ext4", True, FILE_BYTES),
    Case("C1", "finished, still queued, its state file there", finished_but_still_queued(True), None, False,
         FILE_BYTES),
    Case("C2", "finished, still queued, its state file gone", finished_but_still_queued(False), None, False,
         FILE_BYTES),
    Case("C3", "a final file with wrong bytes, still queued", wrong_final_file_still_queued, None, False,
         FILE_BYTES),
    Case("D", "an empty final name beside the complete .part", empty_final_name_beside_part, None, False,
         FILE_BYTES),
    Case("E1", "the final rename without a free inode", rename_without_inodes, "tmpfs", False, FILE_BYTES),
    Case("E2", "the final rename in an immutable folder", rename_into_immutable_folder, "ext4", False,
         FILE_BYTES),
    Case("F1", "the disk shut down mid-download", dead_disk(shut_down, ("Input/output error",)), "ext4", False,
         DEAD_DISK_FILE_BYTES),
    Case("F2", "the disk turned read-only mid-download", dead_disk(fail_read_only, ("Read-only file system", "Input/output error")),
         "ext4 errors=remount-ro", False, DEAD_DISK_FILE_BYTES),
    Case("F3", "the disk shut down as the file gets its final name, then continue",
         shut_down_at_the_final_name(restart=False), "ext4", False, FILE_BYTES),
    Case("F4", "the disk shut down as the file gets its final name, then kill -9 and a start",
         shut_down_at_the_final_name(restart=True), "ext4", False, FILE_BYTES),
    Case("G1", "a slot count set while the home is frozen", slot_count_set_while_frozen, "ext4", True, 0),
    Case("G2", "a download folder set while the home is frozen", download_folder_set_while_frozen, "ext4", True, 0),
    Case("G3", "the nick refused while the home is frozen", nick_refused_while_frozen, "ext4", True, 0),
    Case("G4", "slots, then a folder, on one connection while frozen", pipelined_sets("slots", "folder"), "ext4",
         True, 0),
    Case("G5", "a folder, then slots, on one connection while frozen", pipelined_sets("folder", "slots"), "ext4",
         True, 0),
    Case("H1", "kill -9 mid-download, the folder and the home frozen", kill_midway_while_frozen, "ext4", True,
         MIDWAY_FILE_BYTES),
    Case("H2", "kill -9 while a state save waits on the frozen home", kill_midway_while_frozen, "ext4", True,
         MIDWAY_FILE_BYTES, folder_on_disk=False),
    Case("H3", "a full tmpfs mid-download, then continue", disk_full_midway(restart=False), "tmpfs", False,
         MIDWAY_FILE_BYTES),
    Case("H4", "a full tmpfs mid-download, then a restart", disk_full_midway(restart=True), "tmpfs", False,
         MIDWAY_FILE_BYTES),
    Case("H5", "continue on a frozen disk, held by a full disk", continue_on_frozen_disk(held_by_full_disk=True),
         "ext4", False, MIDWAY_FILE_BYTES),
    Case("H6", "continue on a frozen disk, paused", continue_on_frozen_disk(held_by_full_disk=False), "ext4",
         False, MIDWAY_FILE_BYTES),
    Case("K1", "a settings save on a full home", settings_save_fails, "tmpfs", True, 0),
    Case("K2", "a settings save on a read-only home", settings_save_fails, "ext4", True, 0),
    Case("K3", "kill -9 while a settings save waits on a frozen home", settings_save_killed_while_frozen, "ext4",
         True, 0),
    Case("J1", "the lists at the end on a full home, then a stop", list_files_fail_at_end(False), "tmpfs", True,
         FILE_BYTES, False),
    Case("J2", "the lists at the end on a full home, then kill -9", list_files_fail_at_end(True), "tmpfs", True,
         FILE_BYTES, False),
    Case("J3", "the lists at the end on a read-only home, then a stop", list_files_fail_at_end(False), "ext4",
         True, FILE_BYTES, False),
    Case("J4", "the lists at the end on a read-only home, then kill -9", list_files_fail_at_end(True), "ext4",
         True, FILE_BYTES, False),
    Case("J5", "the queue's rewrite at the end on a home with two pages left, then kill -9",
         list_files_fail_at_end(True, room=8192), "tmpfs", True, FILE_BYTES, False),
    Case("J6", "kill -9 at the end, the home alone hangs", kill_at_end_while_home_hangs, "ext4", True,
         FILE_BYTES, False),
    Case("S1", "share.xml on a full home, a restart while held, then a start", share_file_unwritable(
        fill_home, NO_SPACE_ERROR, mend_home, restart_while_held=True), "tmpfs", True, FILE_BYTES, False),
    Case("S2", "share.xml replaced by a folder, then continue", share_file_unwritable(
        folder_at_share_file, "Is a directory", remove_folder_at_share_file, restart_while_held=False), None,
         False, FILE_BYTES),
    Case("S3", "share.xml in an immutable config folder, then continue", share_file_unwritable(
        immutable_config, "Operation not permitted", mutable_config, restart_while_held=False), "ext4", True,
         FILE_BYTES, False),
    Case("S4", "share.xml a folder, the held row taken off the completed list, a stop, mended, a start",
         held_row_taken_off_completed(folder_at_share_file, "Is a directory", remove_folder_at_share_file,
                                      killed=False), None, False, FILE_BYTES),
    Case("S5", "share.xml a folder, the held row taken off the completed list, kill -9, mended, a start",
         held_row_taken_off_completed(folder_at_share_file, "Is a directory", remove_folder_at_share_file,
                                      killed=True), None, False, FILE_BYTES),
    Case("S7", "an immutable config folder, the held row taken off the completed list, kill -9, mended, a start",
         held_row_taken_off_completed(immutable_config, "Operation not permitted", mutable_config, killed=True),
         "ext4", True, FILE_BYTES, False),
    Case("S6", "share.xml a folder, the held row paused and deleted, mended, a start", held_row_deleted, None,
         False, FILE_BYTES),
    Case("P1", "the .part cut to nothing while paused", part_changed(cut_part, paused=True), "ext4", False,
         MIDWAY_FILE_BYTES),
    Case("P2", "the .part written over while paused, a restart while held",
         part_changed(write_over_part, paused=True, restart_when_held=True), "ext4", False, MIDWAY_FILE_BYTES),
    Case("P3", "the .part cut to nothing while running", part_changed(cut_part, paused=False), "ext4", False,
         MIDWAY_FILE_BYTES),
    Case("P4", "the .part deleted while running", part_changed(delete_part, paused=False), "ext4", False,
         MIDWAY_FILE_BYTES),
    Case("P5", "the folder replaced while running", part_changed(replace_folder, paused=False), "ext4", False,
         MIDWAY_FILE_BYTES),
    Case("W1", "the folder renamed away for 3 s while running, then back", folder_away(), "ext4", False,
         AWAY_FILE_BYTES),
    Case("W2", "\"continue\" while the folder is renamed away, then back", folder_away(continue_while_away=True),
         "ext4", False, AWAY_FILE_BYTES),
    Case("W3", "the disk unmounted lazily while running, then mounted again on another device",
         disk_away(another_device=True), "ext4", False, AWAY_FILE_BYTES),
    Case("W4", "\"continue\" while the disk holding the folder at its root is unmounted, then mounted",
         disk_away(continue_while_away=True), "ext4", False, AWAY_FILE_BYTES, folder_at_root=True),
    Case("W5", "the engine started while the disk holding the folder at its root is unmounted, then mounted",
         disk_away_at_start, "ext4", False, AWAY_FILE_BYTES, folder_at_root=True),
    Case("V1", "an XFS disk full, unmounted and mounted again through another device, then continue",
         full_then_mounted_elsewhere, "xfs", False, AWAY_FILE_BYTES),
    Case("V2", "an NTFS disk full, unmounted and mounted again through another device, then continue",
         full_then_mounted_elsewhere, "ntfs", False, AWAY_FILE_BYTES),
    Case("V3", "an ext4 disk full, unmounted and mounted again through another device, then continue",
         full_then_mounted_elsewhere, "ext4", False, AWAY_FILE_BYTES),
    Case("V4", "an XFS disk unmounted lazily while running, then mounted again on another device",
         disk_away(another_device=True), "xfs", False, AWAY_FILE_BYTES),
    Case("V5", "an NTFS disk unmounted lazily while running, then mounted again on another device",
         disk_away(another_device=True), "ntfs", False, AWAY_FILE_BYTES),
    Case("V6", "the .part deleted while its XFS disk was away, the disk back on another device",
         part_deleted_while_away, "xfs", False, AWAY_FILE_BYTES),
    Case("V7", "another ext4 disk at the same loop device and mount point, then its own",
         another_disk_at_its_place, "ext4", False, AWAY_FILE_BYTES, folder_at_root=True),
    Case("V8", "the running .part given a second name (cp -al) on ext4", part_given_a_second_name, "ext4",
         False, AWAY_FILE_BYTES),
    Case("V9", "the running .part given a second name (cp -al) on XFS", part_given_a_second_name, "xfs",
         False, AWAY_FILE_BYTES),
    Case("W6", "the folder renamed away while running, then a stop and a start while it is away",
         folder_renamed_away_at_start(while_running=True), "ext4", False, AWAY_FILE_BYTES),
    Case("W7", "the folder renamed away while the engine is stopped, then a start",
         folder_renamed_away_at_start(while_running=False), "ext4", False, AWAY_FILE_BYTES),
    Case("W8", "another folder set, the disk unmounted while stopped (its mount point empty), a start",
         disk_away_at_start_elsewhere(linked=False), "ext4", False, AWAY_FILE_BYTES),
    Case("W9", "the download folder a link into a disk unmounted while stopped, a start",
         disk_away_at_start_elsewhere(linked=True), "ext4", False, AWAY_FILE_BYTES),
    Case("W10", "a download held at a start with its disk away, deleted", disk_away_at_start_deleted, "ext4",
         False, AWAY_FILE_BYTES),
    Case("R1", "the running .part replaced by a copy of itself, a stop and a start",
         held_reason_kept_over_a_start, "ext4", False, MIDWAY_FILE_BYTES),
    Case("X1", "bytes appended past the end of the paused .part", bytes_appended(stopped=False), "ext4", False,
         MIDWAY_FILE_BYTES),
    Case("X2", "bytes appended past the end of the .part while the engine is stopped",
         bytes_appended(stopped=True), "ext4", False, MIDWAY_FILE_BYTES),
    Case("L1", "the paused .part replaced by a hard link to a user's file", part_linked("hard", "paused"),
         "ext4", False, MIDWAY_FILE_BYTES),
    Case("L2", "the running .part replaced by a hard link to a user's file", part_linked("hard", "running"),
         "ext4", False, MIDWAY_FILE_BYTES),
    Case("L3", "the .part replaced by a hard link to a user's file while stopped", part_linked("hard", "stopped"),
         "ext4", False, MIDWAY_FILE_BYTES),
    Case("L4", "the paused .part replaced by a symbolic link to a user's file", part_linked("symbolic", "paused"),
         "ext4", False, MIDWAY_FILE_BYTES),
    Case("L5", "the running .part replaced by a symbolic link to a user's file",
         part_linked("symbolic", "running"), "ext4", False, MIDWAY_FILE_BYTES),
    Case("L6", "the .part replaced by a symbolic link to a user's file while stopped",
         part_linked("symbolic", "stopped"), "ext4", False, MIDWAY_FILE_BYTES),
    Case("N1", "kill -9 as the numbered name appears beside a file of the same size, round 1",
         killed_at_the_numbered_name, "ext4", False, FILE_BYTES),
    Case("N2", "kill -9 as the numbered name appears beside a file of the same size, round 2",
         killed_at_the_numbered_name, "ext4", False, FILE_BYTES),
    Case("N3", "kill -9 as the numbered name appears beside a file of the same size, round 3",
         killed_at_the_numbered_name, "ext4", False, FILE_BYTES),
    Case("N4", "the user's own file saved under the name while the check reads", own_file_saved_while_checked,
         "ext4", False, CHECKED_FILE_BYTES),
    Case("N5", "another program's empty file made at the name, written after the end", empty_file_made_at_the_name,
         "ext4", False, FILE_BYTES),
)


def run_case(host, case):
    """The case's problems; none when it passed."""
    started = time.monotonic()
    print("%s: %s" % (case.key, case.what), flush=True)
    world = World(host, case)
    problems = []
    try:
        world.build()
        case.run(world)
    except LoopDeviceUnavailable:
        raise
    except (AssertionError, BenchError) as error:
        problems.append(str(error))
    except Exception:
        problems.append(traceback.format_exc())
    finally:
        problems += world.problems
        world.close(not problems)
    for figure in world.figures:
        print("    %s" % figure, flush=True)
    print("    %s in %.1f s" % ("FAILED" if problems else "passed", time.monotonic() - started), flush=True)
    for problem in problems:
        print("    " + problem, flush=True)
    return problems


def main():
    begin(__doc__, why_not_runnable(TOOLS + TOOLS_TOO))
    host = os.path.abspath(sys.argv[1])
    chosen = set(sys.argv[2:])
    started = time.monotonic()
    failed = []
    try:
        for case in CASES:
            if (not chosen or case.key in chosen) and run_case(host, case):
                failed.append(case.key)
    except LoopDeviceUnavailable as error:
        print("skipped: no loop device can be mounted (%s)" % error)
        sys.exit(SKIP)
    print("%s in %.1f s" % ("failed: " + " ".join(failed) if failed else "passed", time.monotonic() - started))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
