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
FROZEN_LIMIT_SECONDS (tests/support/loop_disk.py), or when this process
has gone, however it ended; it then also ends what the test started,
unmounts the disk and detaches the loop device.
"""

import filecmp
import os
import random
import shutil
import sys
import tempfile
import time
import urllib.parse

sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from child_processes import Children, wait_until  # noqa: E402
from engine_api import Api, downloads_by_tth, saved_share_names  # noqa: E402
from loop_disk import (MIB, SKIP, LoopDeviceUnavailable, LoopDisk, begin, threads_waiting_for_disk,  # noqa: E402
                       why_not_runnable)
from loopback_dc_peers import ENGINE_NICK, Daemon, Engine, Hub, tiger_tree_hash  # noqa: E402

# An answer later than this means the loop waited for the disk: the disk
# stays frozen for far longer, while a busy machine answers well within it.
ANSWER_SECONDS = 2.0
PEER_NICK = "peer"
# The client's upload limit in KiB/s: the first download is still running
# when the disk freezes, the added one completes in seconds.
PEER_UPLOAD_KIB = 512
STATUS_ROUNDS = 10


def step(started, what):
    print("  %6.1f s  %s" % (time.monotonic() - started, what), file=sys.stderr, flush=True)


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
    api = Api(engine, ANSWER_SECONDS)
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
    begin(__doc__, why_not_runnable())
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
