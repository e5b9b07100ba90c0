#!/usr/bin/python3
"""The file list is rebuilt after each change of the share without holding
the engine's loop: the list's XML and its compression are made off it.

    list_rebuild_test.py TALVORN_HOST [FILES]

The engine (its host program) shares a folder of FILES small files (20,000
by default, a list of about 5.6 MB plain). Besides, ROUNDS one-byte files are
shared each under a name of its own. Then, ROUNDS times, the share changes
(one of these files is taken out of it through "/share/del") and a
downloader at once asks for "files.xml.bz2" and reads it whole; then
downloaders ask again until the list they get no longer names that file.
Meanwhile "/status", asked every PROBE_SECONDS, must answer within
STATUS_BOUND_SECONDS each time. At the end each round's first and last
list must bunzip to the share: each of its files and no other (the first
may still name the file just taken out, the last may not).

Prints how long each changed list took to arrive, and how long this
machine's bzip2 takes to compress the plain list once (the bulk of a
list's build), for comparison.

Runs itself in a network namespace with only loopback (and a mount
namespace of its own), as the other tests of the host program do; without
root it ends with ctest's skip status.
"""

import bz2
import os
import shutil
import sys
import tempfile
import time
import urllib.parse
import xml.etree.ElementTree as ElementTree

sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from child_processes import Children, free_port, wait_until  # noqa: E402
from engine_api import Api, StatusProber  # noqa: E402
from file_list_peers import fetch_list, make_share  # noqa: E402
from loop_disk import begin  # noqa: E402
from loopback_dc_peers import Engine  # noqa: E402

SHARED_FILES = 20000
FILES_PER_FOLDER = 1000
ROUNDS = 3
SETUP_SECONDS = 600
# A changed share's list must arrive within this (a bound on the test, not
# a speed goal: the list's build takes a few seconds at most).
CHANGE_SECONDS = 120
PROBE_SECONDS = 0.1
STATUS_BOUND_SECONDS = 0.1
LIST = "files.xml.bz2"


def start_engine(children, work, host, files):
    peer_port = free_port()
    # No hub: the downloaders come straight to the client-to-client port.
    engine = Engine(children, host, work, None, extra_settings=[("TCPPort", "int", str(peer_port))])
    engine.peer_port = peer_port
    api = Api(engine, answer_seconds=10)
    api.ok("/share/add?name=music&path=" + urllib.parse.quote(os.path.join(work, "share")))
    wait_until(lambda: b"<Size>%d</Size>" % files in api.ok("/share/list"), SETUP_SECONDS,
               "the engine to hash its share", interval=0.5)
    return engine, api


def share_extras(engine, work):
    """ROUNDS one-byte files, each shared under its own name "extra<n>"
    and hashed; the rounds take them out of the share one by one."""
    names = []
    for n in range(1, ROUNDS + 1):
        path = os.path.join(work, "extra%d.bin" % n)
        with open(path, "wb") as out:
            out.write(b"%d" % n)
        engine.share("extra%d" % n, path, 1)
        names.append("extra%d" % n)
    return names


def listed_files(compressed):
    """The paths of the files a compressed list names, below its top."""
    root = ElementTree.fromstring(bz2.decompress(compressed))
    found = []

    def walk(element, prefix):
        for child in element:
            name = prefix + child.get("Name")
            if child.tag == "File":
                found.append(name)
            else:
                walk(child, name + "/")

    walk(root, "")
    return found


def holds(compressed, name):
    """Whether the list names the file shared as name (bz2 lets other
    threads run while it decompresses; the XML is parsed only at the end)."""
    return b'<File Name="%s" ' % name.encode() in bz2.decompress(compressed)


def run_rounds(engine, api, extras):
    """The rounds: each takes a file out of the share (a change the loop
    makes at once) and asks for the list at once, then until the list no
    longer holds the file. Returns the first and the last list of each
    round, each with the extra files it may hold and those it must hold,
    and how long each round's last list took to arrive."""
    lists = []
    arrivals = []
    before = fetch_list(engine.peer_port, LIST)
    for n, extra in enumerate(extras):
        api.ok("/share/del?name=" + extra)
        changed = time.monotonic()
        kept = extras[n + 1:]
        first = fetch_list(engine.peer_port, LIST)
        # The list made before the change, or the new one.
        lists.append((first, extras[n:], kept))
        # A list other than the one before the change is looked into.
        before, arrived = list_until(engine, lambda listed: listed != before and not holds(listed, extra), first,
                                     "round %d: the list to leave out %s" % (n + 1, extra))
        arrivals.append(arrived - changed)
        lists.append((before, kept, kept))
    return lists, arrivals


def list_until(engine, condition, latest=None, what="the list of the share"):
    """Asks for the list until it meets the condition; that list, and when
    it had arrived (before it was looked into)."""
    deadline = time.monotonic() + CHANGE_SECONDS
    arrived = time.monotonic()
    latest = latest or fetch_list(engine.peer_port, LIST)
    while not condition(latest):
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %d s" % (what, CHANGE_SECONDS))
        time.sleep(PROBE_SECONDS / 2)
        latest = fetch_list(engine.peer_port, LIST)
        arrived = time.monotonic()
    return latest, arrived


def check_lists(lists, base):
    """Every list bunzips to the share: every file of the shared folder,
    and of the extra files, those it must hold and no others."""
    for at, (compressed, allowed, required) in enumerate(lists):
        names = listed_files(compressed)
        if len(names) != len(set(names)):
            raise AssertionError("list %d names a file twice" % at)
        found = set(names)
        missing = base - found
        if missing:
            raise AssertionError("list %d lacks %d files of the share, e.g. %s"
                                 % (at, len(missing), sorted(missing)[0]))
        extra = found - base
        if not set(required) <= extra or not extra <= set(allowed):
            raise AssertionError("list %d holds the extra files %s; it may hold %s and must hold %s"
                                 % (at, sorted(extra), allowed, required))


def main():
    begin(__doc__, None if os.geteuid() == 0 else "needs root (a loopback-only network namespace)")
    host = os.path.abspath(sys.argv[1])
    files = int(sys.argv[2]) if len(sys.argv) > 2 else SHARED_FILES
    work = tempfile.mkdtemp(prefix="list-rebuild-")
    children = Children()
    prober = None
    try:
        started = time.monotonic()
        base = {"music/" + path for path in make_share(os.path.join(work, "share"), files,
                                                         max(1, files // FILES_PER_FOLDER))}
        engine, api = start_engine(children, work, host, files)
        extras = share_extras(engine, work)
        # The list published last may still be a change behind.
        list_until(engine, lambda listed: all(holds(listed, extra) for extra in extras))
        plain = fetch_list(engine.peer_port, "files.xml")
        print("  %d files made, shared and hashed in %.1f s; list %.2f MB plain" % (files, time.monotonic() - started,
                                                                                 len(plain) / 1e6), flush=True)
        prober = StatusProber(api, interval=PROBE_SECONDS, bound=STATUS_BOUND_SECONDS).start()
        lists, arrivals = run_rounds(engine, api, extras)
        prober.stop()
        compress_started = time.monotonic()
        bz2.compress(plain)
        compress_seconds = time.monotonic() - compress_started
        print("  %d rounds; the changed list arrived after %s s (bzip2 of the plain list here: %.2f s); %s"
              % (ROUNDS, ", ".join("%.2f" % a for a in arrivals), compress_seconds, prober.summary()), flush=True)
        prober.check("list rebuilds")
        check_lists(lists, base)
        engine.process.terminate()
        status = engine.process.wait(SETUP_SECONDS)
        if status != 0:
            raise AssertionError("the engine exited with %d" % status)
    finally:
        if prober:
            prober.stop()
        children.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    print("passed")


if __name__ == "__main__":
    main()
