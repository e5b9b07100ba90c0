#!/usr/bin/python3
"""The engine's own lists and settings are never replaced because a start
could not read them.

    unreadable_home_test.py TALVORN_HOST [CASE ...]

The engine runs in its host program with no hub and no peer: a download
queued (nobody has it, so it stays queued), a setting changed and a folder
shared are all that is asked of it, each saved to its home ("downloads.xml",
"share.xml") or to its settings file.

  P  a start without /proc (the host program in a mount namespace of its
     own with /proc unmounted, as in a chroot or a sandbox without it)
     between two normal starts: it lists the download, the setting and the
     share it had, and a second download added there is saved beside the
     first; the next normal start has both downloads, the setting and the
     share.
  L  "downloads.xml" and "share.xml" held by another program's write lease
     (a file server's oplock) while the engine starts: it cannot open them
     and starts without them, but once a second download is added and
     another folder shared (each list saved again), each file's old text
     is still there, at its name or kept aside at its name followed by
     ".bad".

Needs root (namespaces, unmounting /proc in one); without it, it ends with
ctest's skip status.
"""

import fcntl
import os
import shutil
import signal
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
from engine_api import Api, saved_share_names  # noqa: E402
from loop_disk import begin  # noqa: E402
from loopback_dc_peers import Engine  # noqa: E402

STEP_SECONDS = 30
# Two downloads nobody has: only their entries matter.
FIRST = ("HQZ3ZTQLTGXOTHUSTXAOBOH5PRR3H4WDTTEBU7I", "first.avi", 1234567)
SECOND = ("ZRXGSPNPB5FZ5C6NEDNN6PTX6LTNJYPYLTIQVCI", "second.avi", 7654321)
SLOTS = ("DownloadSlots", "7")


class CaseFailed(AssertionError):
    pass


class Home:
    """The engine (started at once), its home, its settings file and a
    folder to share, in a work folder of the case's own."""

    def __init__(self, host, key, launcher=()):
        self.work = tempfile.mkdtemp(prefix="velmo-unreadable-home.%s." % key)
        self.children = Children()
        # As "/share/list" gives a folder's path: with a final "/".
        self.films = os.path.join(self.work, "films", "")
        self.more = os.path.join(self.work, "more", "")
        for folder, name in ((self.films, "film.avi"), (self.more, "other.avi")):
            os.makedirs(folder)
            with open(os.path.join(folder, name), "wb") as out:
                out.write(os.urandom(64 * 1024))
        self.engine = Engine(self.children, host, self.work, None, launcher=launcher)
        self.api = Api(self.engine)
        self.config = os.path.join(self.engine.home, ".config", "talvorn")

    def close(self, passed):
        self.children.stop_all()
        if passed:
            shutil.rmtree(self.work, ignore_errors=True)
        else:
            print("    kept for a look: %s (engine.err)" % self.work, file=sys.stderr)

    def restart(self, launcher=()):
        self.engine.stop()
        self.engine.launcher = list(launcher)
        self.engine.start()

    def add(self, download):
        tth, name, size = download
        self.api.ok("/downloads/add?xt=urn:tree:tiger:%s&dn=%s&xl=%d" % (tth, urllib.parse.quote(name), size))

    def set_slots(self):
        self.api.ok("/settings/set?name=%s&value=%s" % SLOTS)

    def share(self, name, folder):
        self.engine.share(name, folder, 64 * 1024)

    def queued(self):
        return set(self.api.listed())

    def slots(self):
        listed = ElementTree.fromstring(self.api.ok("/settings/list"))
        return listed.findtext(SLOTS[0])

    def expect(self, downloads, shared, when):
        """The downloads queued, the slots set and the folders shared, as
        the engine lists them."""
        queued = self.queued()
        wanted = {download[0] for download in downloads}
        if queued != wanted:
            raise CaseFailed("%s: the queue lists %s, not %s" % (when, sorted(queued), sorted(wanted)))
        if self.slots() != SLOTS[1]:
            raise CaseFailed("%s: %s is %r, not the %s set before" % (when, SLOTS[0], self.slots(), SLOTS[1]))
        paths = self.api.shared_paths()
        if not set(shared) <= paths:
            raise CaseFailed("%s: the share lists %s, not %s" % (when, sorted(paths), sorted(shared)))

    def list_file(self, name):
        """The path of "downloads.xml" (with the state files) or of
        "share.xml" (in the config folder)."""
        folder = os.path.join(self.config, "Incomplete") if name == "downloads.xml" else self.config
        return os.path.join(folder, name)


def step(what):
    print("    %s" % what, file=sys.stderr, flush=True)


def without_proc():
    """A launcher that runs the host program in a mount namespace of its
    own with /proc unmounted; the process is still the host program."""
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
            'umount -l /proc && exec "$@"', "sh"]


def start_without_proc(home):
    home.add(FIRST)
    home.set_slots()
    home.share("films", home.films)
    home.expect([FIRST], [home.films], "before the start without /proc")
    home.restart(launcher=without_proc())
    if os.path.exists("/proc/%d/root/proc/self" % home.engine.process.pid):
        raise CaseFailed("the engine was started with /proc mounted")
    step("started without /proc")
    home.expect([FIRST], [home.films], "started without /proc")
    home.add(SECOND)
    home.restart()
    step("started with /proc again")
    home.expect([FIRST, SECOND], [home.films], "started with /proc again")


class Leases:
    """Write leases on files, as a file server holds for a client: another
    process's open for reading is refused (EWOULDBLOCK with O_NONBLOCK)
    until the holder lets go or the kernel's lease-break time has passed."""

    def __init__(self, paths):
        # The kernel tells the holder of a lease to break with SIGIO, whose
        # default action would end this process.
        signal.signal(signal.SIGIO, signal.SIG_IGN)
        self.descriptors = []
        for path in paths:
            descriptor = os.open(path, os.O_RDWR)
            self.descriptors.append(descriptor)
            fcntl.fcntl(descriptor, fcntl.F_SETLEASE, fcntl.F_WRLCK)

    def release(self):
        for descriptor in self.descriptors:
            os.close(descriptor)
        self.descriptors = []


def queued_tths(path):
    """The TTH of each download "downloads.xml" at path lists; none while it
    is missing or unreadable."""
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError):
        return set()
    return {element.get("tth") for element in root.iter("Download")}


def kept(home, name, read, wanted):
    """Where the file's old content is: at its name or kept aside at its
    name followed by ".bad"."""
    path = home.list_file(name)
    for where in (path, path + ".bad"):
        if wanted <= read(where):
            return where
    raise CaseFailed("%s: neither it (%s) nor %s.bad (%s) holds %s" % (
        name, sorted(read(path)), name, sorted(read(path + ".bad")), sorted(wanted)))


def lists_held_by_leases(home):
    home.add(FIRST)
    home.set_slots()
    home.share("films", home.films)
    home.engine.stop()
    queue = home.list_file("downloads.xml")
    share = home.list_file("share.xml")
    for path in (queue, share):
        if not os.path.exists(path):
            raise CaseFailed("%s was not saved" % path)
    if FIRST[0] not in queued_tths(queue):
        raise CaseFailed("downloads.xml does not list the first download: %s" % sorted(queued_tths(queue)))
    leases = Leases([queue, share])
    try:
        home.engine.start()
        step("started while another program holds leases on downloads.xml and share.xml")
        if FIRST[0] in home.queued():
            step("the queue was read all the same (the lease broken in time)")
        home.add(SECOND)
        home.share("more", home.more)
        wait_until(lambda: SECOND[0] in queued_tths(home.list_file("downloads.xml")), STEP_SECONDS,
                   "the queue to be saved with the second download", interval=0.1)
        wait_until(lambda: "more" in saved_share_names(home.list_file("share.xml")), STEP_SECONDS,
                   "the share to be saved with the second folder", interval=0.1)
    finally:
        leases.release()
    home.engine.stop()
    step("downloads.xml kept at %s" % kept(home, "downloads.xml", queued_tths, {FIRST[0]}))
    step("share.xml kept at %s" % kept(home, "share.xml", saved_share_names, {"films"}))


CASES = (
    ("P", "a start without /proc between two normal starts", start_without_proc),
    ("L", "the lists held by another program's leases at a start", lists_held_by_leases),
)


def run_case(host, key, what, run):
    started = time.monotonic()
    print("%s: %s" % (key, what), flush=True)
    problems = []
    home = None
    try:
        home = Home(host, key)
        run(home)
    except (AssertionError, BenchError) as error:
        problems.append(str(error))
    except Exception:
        problems.append(traceback.format_exc())
    finally:
        if home:
            home.close(not problems)
    print("    %s in %.1f s" % ("FAILED" if problems else "passed", time.monotonic() - started), flush=True)
    for problem in problems:
        print("    " + problem, flush=True)
    return problems


def why_not_runnable():
    if os.geteuid() != 0:
        return "needs root (namespaces, unmounting /proc in one)"
    for tool in ("unshare", "umount", "ip"):
        if not shutil.which(tool):
            return "%s is not installed" % tool
    return None


def main():
    begin(__doc__, why_not_runnable())
    host = os.path.abspath(sys.argv[1])
    chosen = set(sys.argv[2:])
    failed = [key for key, what, run in CASES
              if (not chosen or key in chosen) and run_case(host, key, what, run)]
    print("failed: " + " ".join(failed) if failed else "passed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
