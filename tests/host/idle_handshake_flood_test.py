#!/usr/bin/python3
"""Strangers that finish the downloader's handshake on the client-to-client
port and then sit idle, more of them than the engine's incoming cap, must
not keep passive real clients from downloading.

    idle_handshake_flood_test.py TALVORN_HOST [--seconds N]

The engine runs in its host program on the test hub, active, and shares a
file of SHARED_BYTES. A flooder process holds FLOOD connections to its
client-to-client port from ADDRESSES addresses 127.3.0.y (PER_ADDRESS or
one fewer each): each sends the whole handshake of a downloader at once
($MyNick, $Lock, $Supports, $Direction Download, $Key) and then nothing,
and each one the engine closes is opened again at once. FLOOD is above the
incoming cap (256), so the connections over it press on the cap for the
whole run.

For the flood's N seconds (FLOOD_SECONDS unless given), two real clients,
both passive, so that each of their connections to the engine is one more
incoming connection at the cap (the engine answers their $RevConnectToMe
with a $ConnectToMe, and they connect in):
  - eiskaltdcpp-daemon tries, one after the other, to download the shared
    file (a magnet, found by a TTH search) and, beside it, to fetch the
    engine's file list, each try given TRY_SECONDS;
  - ncdc tries "/browse -f" of the engine, each try given TRY_SECONDS.
Each kind of try must succeed in at least half of its tries. Then the
engine must still run and stop cleanly.

Figures: connections the flooder opened and the engine closed, each try's
outcome and time.

Runs itself in a network namespace with only loopback (and a mount
namespace of its own); without root, or without the clients, it ends with
ctest's skip status.
"""

import glob
import os
import random
import resource
import select
import shutil
import socket
import sys
import tempfile
import threading
import time
import traceback

sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from child_processes import BenchError, Children, free_port, wait_until  # noqa: E402
from flooder_process import FlooderProcess  # noqa: E402
from loop_disk import begin  # noqa: E402
from loopback_dc_peers import DAEMON, ENGINE_NICK, NCDC, Daemon, Engine, Hub, Ncdc, tiger_tree_hash  # noqa: E402

MIB = 1024 * 1024
FLOOD = 300
ADDRESSES = 38
PER_ADDRESS = 8
FLOOD_SECONDS = 100
TRY_SECONDS = 20.0
SEARCH_INTERVAL = 2.0
SHARED_BYTES = 4 * MIB
SHARED_NAME = "idle-flooded.bin"
EISKALT_NICK = "eiskalt"
NCDC_NICK = "ncdcuser"
SETUP_SECONDS = 60


def flood_address(index):
    return "127.3.0.%d" % (index % ADDRESSES + 1)


def handshake(index):
    return ("$MyNick idle%d|$Lock EXTENDEDPROTOCOLABCABCABCABCABCABC Pk=idle|$Supports ADCGet TTHF XmlBZList |"
            "$Direction Download 30000|$Key idlekey|" % index).encode()


def idle_flood(port, stopping, opened, closed, failed):
    """FLOOD connections, each sending a downloader's whole handshake once
    it is connected and nothing after; what the engine sends is read and
    dropped. A connection the engine closes (or refuses) is opened again
    from the same address at once."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (FLOOD + 1024, FLOOD + 1024))
    watch = select.epoll()
    held = {}  # fd -> [socket, index, handshake sent]

    def open_one(index):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.bind((flood_address(index), 0))
        sock.connect_ex(("127.0.0.1", port))
        held[sock.fileno()] = [sock, index, False]
        watch.register(sock.fileno(), select.EPOLLOUT | select.EPOLLIN | select.EPOLLRDHUP)
        opened.value += 1

    def close_one(fd):
        sock, index, _ = held.pop(fd)
        watch.unregister(fd)
        sock.close()
        closed.value += 1
        open_one(index)

    try:
        for index in range(FLOOD):
            open_one(index)
        while not stopping.is_set():
            for fd, events in watch.poll(0.05):
                entry = held.get(fd)
                if entry is None:
                    continue
                sock = entry[0]
                if events & (select.EPOLLHUP | select.EPOLLERR | select.EPOLLRDHUP):
                    close_one(fd)
                    continue
                if events & select.EPOLLOUT and not entry[2]:
                    try:
                        sock.send(handshake(entry[1]))
                    except OSError:
                        close_one(fd)
                        continue
                    entry[2] = True
                    watch.modify(fd, select.EPOLLIN | select.EPOLLRDHUP)
                if events & select.EPOLLIN:
                    try:
                        if not sock.recv(65536):
                            close_one(fd)
                    except BlockingIOError:
                        pass
                    except OSError:
                        close_one(fd)
    except Exception:
        traceback.print_exc()
        failed.value = 1
    finally:
        for sock, _, _ in held.values():
            sock.close()
        watch.close()


class Tries:
    """One kind of try, made one after the other by a thread of its own
    until the flood's end: each gets TRY_SECONDS (and starts only if that
    fits before the end)."""

    def __init__(self, name, attempt, ends):
        self.name = name
        self.attempt = attempt
        self.ends = ends
        self.outcomes = []  # (succeeded, seconds, note)
        self.failure = None
        self.thread = threading.Thread(target=self.run, name=name, daemon=True)
        self.thread.start()

    def run(self):
        try:
            while time.monotonic() + TRY_SECONDS <= self.ends:
                started = time.monotonic()
                succeeded, note = self.attempt(len(self.outcomes), started + TRY_SECONDS)
                self.outcomes.append((succeeded, time.monotonic() - started, note))
                # The next try starts when this one's time is up, so that
                # tries are spaced the same whatever their outcome.
                time.sleep(max(0.0, started + TRY_SECONDS - time.monotonic()))
        except Exception as error:  # reported by the test's thread
            traceback.print_exc()
            self.failure = error

    def succeeded(self):
        return sum(1 for outcome in self.outcomes if outcome[0])

    def report(self):
        for number, (succeeded, seconds, note) in enumerate(self.outcomes):
            print("    %s try %d: %s in %.1f s%s" % (self.name, number, "succeeded" if succeeded else "failed",
                                                  seconds, " (%s)" % note if note else ""), flush=True)


def until(deadline, done, every=0.2, between=None):
    """done() polled until the deadline; between() runs every SEARCH_INTERVAL."""
    next_between = time.monotonic()
    while time.monotonic() < deadline:
        if between and time.monotonic() >= next_between:
            between()
            next_between = time.monotonic() + SEARCH_INTERVAL
        if done():
            return True
        time.sleep(every)
    return done()


class EiskaltTries:
    """The passive eiskaltdcpp-daemon's tries: the shared file by magnet
    (sources from TTH searches) and the engine's file list."""

    def __init__(self, daemon, hub, tth, data):
        self.daemon = daemon
        self.hub = hub
        self.tth = tth
        self.data = data
        self.lists = os.path.join(daemon.dir, "FileLists")

    def clear_queue(self, folder):
        # A try that did not end leaves its item queued; the next would
        # otherwise find the TTH or the list already there. Only the try's
        # own: the other kind of try runs beside it.
        for target in self.queued(folder):
            self.daemon.try_call("queue.remove", {"target": target})

    def queued(self, folder):
        """The client's queued items in the folder: each target's status."""
        queue = self.daemon.try_call("queue.list")
        if not isinstance(queue, dict):
            return {}
        return {target: item.get("Status", "") for target, item in queue.items() if target.startswith(folder)}

    def file(self, number, deadline):
        folder = os.path.join(self.daemon.downloads, "try%d" % number) + "/"
        os.makedirs(folder)
        target = folder + SHARED_NAME
        self.daemon.call("magnet.add", {"magnet": "magnet:?xt=urn:tree:tiger:%s&xl=%d&dn=%s" % (
            self.tth, len(self.data), SHARED_NAME), "directory": folder})

        def arrived():
            return os.path.exists(target) and os.path.getsize(target) == len(self.data)

        got = until(deadline, arrived, between=lambda: self.daemon.search_tth(self.hub, self.tth))
        queued = self.queued(folder)
        self.clear_queue(folder)
        if not got:
            return False, "queued: %s" % queued
        with open(target, "rb") as read:
            same = read.read() == self.data
        shutil.rmtree(folder, ignore_errors=True)
        return same, "" if same else "other bytes"

    def saved_lists(self):
        return glob.glob(os.path.join(self.lists, ENGINE_NICK + "*"))

    def file_list(self, number, deadline):
        for old in self.saved_lists():
            os.remove(old)
        request = {"huburl": self.hub.url(), "nick": ENGINE_NICK}
        self.daemon.call("list.download", request)
        got = until(deadline, lambda: bool(self.saved_lists()))
        queued = self.queued(self.lists)
        self.clear_queue(self.lists)
        return got, "" if got else "queued: %s" % queued


class NcdcTries:
    """The passive ncdc's "/browse -f" of the engine: the list is saved in
    its session's "fl" folder. A list that arrived opens a browse tab (the
    third), on which a further "/browse -f" only shows the list it has: the
    tab is closed (Alt+3, Alt+c) before the next try, which is typed on the
    hub's tab (Alt+2). Keys go a moment apart, so that ncdc takes each
    escape as an Alt of its own."""

    KEY_GAP = 0.2

    def __init__(self, ncdc):
        self.ncdc = ncdc
        self.lists = os.path.join(ncdc.dir, "fl")
        self.closed_at = 0.0

    def newest_list(self):
        times = [os.path.getmtime(path) for path in glob.glob(os.path.join(self.lists, "*"))]
        return max(times) if times else 0.0

    def keys(self, *typed):
        for keys in typed:
            os.write(self.ncdc.terminal, keys)
            time.sleep(self.KEY_GAP)

    def browse(self, number, deadline):
        if self.newest_list() >= self.closed_at:
            if self.closed_at:
                self.keys(b"\x1b3", b"\x1bc")
            self.closed_at = time.time()
        before = time.time()
        self.keys(b"\x1b2", ("/browse -f %s\r" % ENGINE_NICK).encode())
        got = until(deadline, lambda: self.newest_list() >= before)
        return got, ""


def why_not_runnable():
    if os.geteuid() != 0:
        return "needs root (a network namespace, addresses 127.3.x.y)"
    for tool in ("unshare", "ip", "rhash"):
        if not shutil.which(tool):
            return "%s is not installed" % tool
    for program in (DAEMON, NCDC):
        if not os.access(program, os.X_OK):
            return "%s is not installed" % program
    return None


def run(host, work, children, flood_seconds):
    began = time.monotonic()

    def step(what):
        print("  %6.1f s  %s" % (time.monotonic() - began, what), file=sys.stderr, flush=True)

    hub = Hub(children, work)
    peer_port = free_port()
    engine = Engine(children, host, work, hub, extra_settings=[("TCPPort", "int", str(peer_port))])
    hub.online(ENGINE_NICK)
    shared_path = os.path.join(work, SHARED_NAME)
    shared_data = random.Random(13).randbytes(SHARED_BYTES)
    with open(shared_path, "wb") as out:
        out.write(shared_data)
    engine.share("shared", shared_path, SHARED_BYTES)
    shared_tth = tiger_tree_hash(shared_path)

    daemon = Daemon(children, work, EISKALT_NICK, extra_settings=[("IncomingConnections", "int", "3")])
    daemon.join(hub)
    hub.online(EISKALT_NICK)
    os.makedirs(os.path.join(work, "ncdc-share"))
    ncdc = Ncdc(children, work, NCDC_NICK, os.path.join(work, "ncdc-share"), active=False)
    ncdc.join(hub, 0)
    hub.online(NCDC_NICK)
    step("hub, engine and both passive clients up, the file shared")

    flooder = FlooderProcess(idle_flood, peer_port).start()
    tries = []
    try:
        wait_until(lambda: flooder.failure or flooder.opened >= FLOOD, SETUP_SECONDS, "the flood's connections")
        assert flooder.failure is None, "the flooder failed: %s" % flooder.failure
        # Until the cap is full and the connections over it press on it.
        wait_until(lambda: flooder.failure or flooder.closed_by_engine >= FLOOD - 256, SETUP_SECONDS,
                   "the engine to close the connections over its cap")
        flood_started = time.monotonic()
        ends = flood_started + flood_seconds
        step("flooding: %d connections opened, %d closed by the engine" % (flooder.opened, flooder.closed_by_engine))
        eiskalt = EiskaltTries(daemon, hub, shared_tth, shared_data)
        ncdc_tries = NcdcTries(ncdc)
        tries = [Tries("eiskaltdcpp-daemon file", eiskalt.file, ends),
                 Tries("eiskaltdcpp-daemon list", eiskalt.file_list, ends),
                 Tries("ncdc /browse", ncdc_tries.browse, ends)]
        while time.monotonic() < ends:
            assert flooder.failure is None, "the flooder failed: %s" % flooder.failure
            time.sleep(0.2)
        for kind in tries:
            kind.thread.join(TRY_SECONDS + 10)
        opened, closed = flooder.opened, flooder.closed_by_engine
        flooder.stop()
        flooder = None
        step("flood over")

        print("    the flooder opened %d idle connections in %.0f s (%d at once), %d closed by the engine"
              % (opened, flood_seconds, FLOOD, closed), flush=True)
        for kind in tries:
            kind.report()
        for kind in tries:
            print("    %s: %d of %d tries" % (kind.name, kind.succeeded(), len(kind.outcomes)), flush=True)
        for kind in tries:
            assert kind.failure is None, "%s: %s" % (kind.name, kind.failure)
            assert kind.outcomes, "no %s try fitted in the flood" % kind.name
            assert 2 * kind.succeeded() >= len(kind.outcomes), \
                "%s: only %d of %d tries" % (kind.name, kind.succeeded(), len(kind.outcomes))
        assert engine.process.poll() is None, "the engine ended"
        engine.stop()
        assert engine.process.returncode == 0, "the engine exited with %s" % engine.process.returncode
        found = engine.sanitizer_reports()
        assert not found, "the sanitizers reported:\n%s" % "".join(found[:20])
    finally:
        if flooder:
            flooder.stop()


def main():
    begin(__doc__, why_not_runnable())
    host = os.path.abspath(sys.argv[1])
    flood_seconds = FLOOD_SECONDS
    options = sys.argv[2:]
    if len(options) == 2 and options[0] == "--seconds":
        flood_seconds = float(options[1])
    elif options:
        sys.exit(__doc__)
    work = tempfile.mkdtemp(prefix="velmo-idle-flood.")
    children = Children()
    passed = False
    started = time.monotonic()
    try:
        run(host, work, children, flood_seconds)
        passed = True
    except (AssertionError, BenchError) as error:
        print("FAILED: %s" % error, flush=True)
        print("    kept for a look: %s (engine.err, hub.err, the clients' folders)" % work, flush=True)
    finally:
        children.stop_all()
        if passed:
            shutil.rmtree(work, ignore_errors=True)
    print("%s in %.1f s" % ("passed" if passed else "failed", time.monotonic() - started))
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
