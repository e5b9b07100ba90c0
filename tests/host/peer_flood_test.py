#!/usr/bin/python3
"""Strangers that fill the client-to-client port with connections that
never speak must lock out neither another downloader nor the engine's own
download.

    peer_flood_test.py TALVORN_HOST [--seconds N] [--talking]

The engine runs in its host program on the test hub and shares a file of
SHARED_BYTES. A flooder process holds FLOOD connections to its
client-to-client port that never send a byte, PER_ADDRESS from each of
FLOOD / PER_ADDRESS addresses 127.1.x.y, and opens a new one from the same
address as soon as the engine closes one, for the flood's N seconds
(FLOOD_SECONDS unless given; 40 for the longer run). With --talking each
flood connection sends one byte of a handshake it never finishes as soon
as it is connected and then every TALK_INTERVAL, never a "|", instead of
staying silent: the connections the engine holds have all talked, and only
those it accepted last have not been read yet; a downloader's handshake,
sent at once, must not be taken for silence. During
it:
  - every TRY_INTERVAL a downloader from an address of its own (127.2.0.x)
    connects, does the handshake, asks for the shared file and reads it, within
    TRY_SECONDS and before the flood ends; at least half of the tries must
    get the file byte-equal (with --talking, the tries take turns at
    answering the engine's $Lock at once and each of TALKING_ROUND_TRIPS
    seconds after it came, as a peer far away does, and each round trip
    must get it in half of its tries);
  - once the flood is up, the engine is asked to download a file of
    DOWNLOAD_BYTES from a scripted peer on the hub (which connects to the
    engine when asked, as any active peer does); the flood goes on until it
    is complete (within SETUP_SECONDS after the tries). Timed from the
    engine's accept of the connection that delivered it, it may take at
    most OWN_DOWNLOAD_RATIO_BOUND times as long as the same download,
    before the flood, from another peer. The wait before that accept is
    the kernel's (the SYN retries of a full listen queue) and only
    reported.
Then the engine must still run and stop cleanly.

Figures: connections the flooder opened and the engine closed, each try's
outcome and time, the engine's own download's times with and without the
flood and their ratio.

Runs itself in a network namespace with only loopback (and a mount
namespace of its own); without root it ends with ctest's skip status.
"""

import os
import random
import re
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
from engine_api import Api  # noqa: E402
from flooder_process import FlooderProcess  # noqa: E402
from loop_disk import begin  # noqa: E402
from loopback_dc_peers import ENGINE_NICK, Engine, Hub, tiger_tree_hash  # noqa: E402
from scripted_dc_peer import ScriptedDcPeer  # noqa: E402

MIB = 1024 * 1024
FLOOD = 10000
PER_ADDRESS = 8
FLOOD_SECONDS = 20
# Until the flood holds every connection it may (the engine's cap and the
# listen queue full, the rest waiting in the kernel's SYN retries).
FLOOD_UP_SECONDS = 3
SHARED_BYTES = MIB
DOWNLOAD_BYTES = 8 * MIB
TRY_INTERVAL = 1.0
TRY_SECONDS = 8.0
PEER_NICK = "peer"
CALM_PEER_NICK = "calmpeer"
SETUP_SECONDS = 60
# Under the talking flood the tries take turns at answering the engine's
# $Lock at once and one round trip of these many seconds later, as a peer
# far away does; each round trip must get the file in half of its tries.
TALKING_ROUND_TRIPS = (0.0, 0.2, 0.4)
# The engine's own download during the flood against the same download
# without it, each timed from the engine's accept of its peer's connection
# (what waits before it, the kernel's SYN retries of a full listen queue,
# is the kernel's): the flood's accepts share the loop's turns with the
# download, and a loaded machine slows the two runs unevenly (with load
# average 50-66 on 8 cores: 0.3 to 9.2). A download the flood starved
# would not end at all.
OWN_DOWNLOAD_RATIO_BOUND = 25.0


# What a talking flood connection sends, a byte per TALK_INTERVAL: never
# the whole handshake within the flood.
TALK = b"$MyNick flooder|$Lock EXTENDEDPROTOCOLABCABCABCABCABCABC Pk=flooder|"
TALK_INTERVAL = 1.0


def flood_address(index):
    return "127.1.%d.%d" % (index // 250, index % 250 + 1)


class Flooder(FlooderProcess):
    """The flood's connections, from a process of its own (with a descriptor
    limit above the flood): non-blocking connects, watched only for their
    end (EPOLLRDHUP: the engine's greeting wakes nobody) and, talking, for
    their connect's end (the first byte goes at once), each one that ends
    closed and replaced at once from the same address. The counts are
    shared with this process."""

    def __init__(self, port, talking):
        super().__init__(talking_flood if talking else silent_flood, port)


def silent_flood(port, stopping, opened, closed, failed):
    flood(port, stopping, opened, closed, failed, talking=False)


def talking_flood(port, stopping, opened, closed, failed):
    flood(port, stopping, opened, closed, failed, talking=True)


def flood(port, stopping, opened, closed, failed, talking):
    resource.setrlimit(resource.RLIMIT_NOFILE, (FLOOD + 1024, FLOOD + 1024))
    watch = select.epoll()
    # fd -> [socket, address, bytes of TALK sent]
    held = {}

    def open_one(address):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.bind((address, 0))
        sock.connect_ex(("127.0.0.1", port))
        held[sock.fileno()] = [sock, address, 0]
        # A talking connection sends its first byte as soon as it is
        # connected (EPOLLOUT), then one a second with the others.
        watch.register(sock.fileno(), select.EPOLLRDHUP | (select.EPOLLOUT if talking else 0))
        opened.value += 1

    def first_byte(fd, entry):
        watch.modify(fd, select.EPOLLRDHUP)
        try:
            entry[2] += entry[0].send(TALK[:1])
        except OSError:
            pass

    def talk():
        # A socket still connecting (or already closed) takes nothing; it
        # gets the same byte at the next turn.
        for entry in held.values():
            try:
                entry[2] += entry[0].send(TALK[entry[2]:entry[2] + 1])
            except OSError:
                pass

    try:
        for index in range(FLOOD // PER_ADDRESS):
            for _ in range(PER_ADDRESS):
                open_one(flood_address(index))
        next_talk = time.monotonic()
        while not stopping.is_set():
            for fd, events in watch.poll(0.05):
                if not events & (select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR):
                    first_byte(fd, held[fd])
                    continue
                sock, address, _ = held.pop(fd)
                watch.unregister(fd)
                sock.close()
                closed.value += 1
                open_one(address)
            if talking and time.monotonic() >= next_talk:
                talk()
                next_talk = time.monotonic() + TALK_INTERVAL
    except Exception:
        traceback.print_exc()
        failed.value = 1
    finally:
        for sock, _, _ in held.values():
            sock.close()
        watch.close()


def handshake_opening(nick):
    return ("$MyNick %s|$Lock EXTENDEDPROTOCOLABCABCABCABCABCABC Pk=peer|" % nick).encode()


def handshake_answer():
    return b"$Supports ADCGet TTHF XmlBZList |$Direction Download 30000|$Key peerkey|"


class Try:
    """One downloader from its own address: the handshake, one request for
    the whole shared file and its bytes, all by `deadline` (monotonic). It
    answers the engine's $Lock round_trip seconds after it came (0: sends
    the whole handshake at once)."""

    def __init__(self, number, port, shared_tth, shared_data, deadline, round_trip=0.0):
        self.number = number
        self.port = port
        self.tth = shared_tth
        self.expected = shared_data
        self.deadline = deadline
        self.round_trip = round_trip
        self.started = time.monotonic()
        self.took = None
        self.outcome = "running"
        self.phase = "connecting"
        self.thread = threading.Thread(target=self.run, name="try-%d" % number, daemon=True)
        self.thread.start()

    def left(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("out of time")
        return left

    def run(self):
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
                sock.bind(("127.2.0.%d" % (self.number + 1), 0))
                sock.settimeout(self.left())
                sock.connect(("127.0.0.1", self.port))
                self.phase = "connected at %.2f s" % (time.monotonic() - self.started)
                request = handshake_answer() + b"$ADCGET file TTH/%s 0 %d|" % (
                    self.tth.encode(), len(self.expected))
                header = b"$ADCSND file TTH/%s 0 %d|" % (self.tth.encode(), len(self.expected))
                received = b""
                if self.round_trip > 0:
                    sock.sendall(handshake_opening("try%d" % self.number))
                    received = self.engine_lock(sock)
                    if received is None:
                        return
                    time.sleep(self.round_trip)
                    self.phase += ", answered its $Lock at %.2f s" % (time.monotonic() - self.started)
                    sock.sendall(request)
                else:
                    sock.sendall(handshake_opening("try%d" % self.number) + request)
                while True:
                    sock.settimeout(self.left())
                    chunk = sock.recv(1 << 20)
                    if not chunk:
                        self.outcome = "closed by the engine after %d bytes (%s)" % (len(received), self.phase)
                        return
                    if not received:
                        self.phase += ", greeted at %.2f s" % (time.monotonic() - self.started)
                    received += chunk
                    at = received.find(header)
                    if at >= 0 and len(received) >= at + len(header) + len(self.expected):
                        data = received[at + len(header):at + len(header) + len(self.expected)]
                        self.outcome = "got the file" if data == self.expected else "got other bytes"
                        self.took = time.monotonic() - self.started
                        return
        except socket.timeout:
            self.outcome = "no file within %.0f s (%s)" % (self.deadline - self.started, self.phase)
        except OSError as error:
            self.outcome = "failed: %s" % error

    def engine_lock(self, sock):
        """Reads until the engine's $Lock has come whole; what came, or None
        (the outcome said) when the engine closed first."""
        received = b""
        while not re.search(rb"\$Lock [^|]*\|", received):
            sock.settimeout(self.left())
            chunk = sock.recv(65536)
            if not chunk:
                self.outcome = "closed by the engine before its $Lock (%s)" % self.phase
                return None
            received += chunk
        self.phase += ", greeted at %.2f s" % (time.monotonic() - self.started)
        return received

    def succeeded(self):
        return self.outcome == "got the file"


def why_not_runnable():
    if os.geteuid() != 0:
        return "needs root (a network namespace, addresses 127.1.x.y, a descriptor limit above the flood)"
    for tool in ("unshare", "ip", "rhash"):
        if not shutil.which(tool):
            return "%s is not installed" % tool
    return None


def run(host, work, children, flood_seconds, talking):
    began = time.monotonic()

    def step(what):
        print("  %6.1f s  %s" % (time.monotonic() - began, what), file=sys.stderr, flush=True)

    hub = Hub(children, work)
    peer = ScriptedDcPeer(hub.port, PEER_NICK, os.path.join(work, "peer"))
    downloaded = peer.share("flooded.bin", random.Random(7).randbytes(DOWNLOAD_BYTES))
    peer.start()
    # The same download without the flood, from a peer of its own: the
    # engine keeps a finished download's connection for a while, and the
    # flood's download must make its own.
    calm_peer = ScriptedDcPeer(hub.port, CALM_PEER_NICK, os.path.join(work, "calm-peer"))
    calm = calm_peer.share("calm.bin", random.Random(8).randbytes(DOWNLOAD_BYTES))
    calm_peer.start()
    flooder = None
    tries = []
    try:
        hub.online(PEER_NICK)
        hub.online(CALM_PEER_NICK)
        peer_port = free_port()
        engine = Engine(children, host, work, hub, extra_settings=[("TCPPort", "int", str(peer_port))])
        hub.online(ENGINE_NICK)
        api = Api(engine, answer_seconds=10)
        shared_path = os.path.join(work, "shared.bin")
        shared_data = random.Random(11).randbytes(SHARED_BYTES)
        with open(shared_path, "wb") as out:
            out.write(shared_data)
        engine.share("shared", shared_path, SHARED_BYTES)
        shared_tth = tiger_tree_hash(shared_path)
        step("hub, peers and engine up, the file shared")
        calm_took, calm_from_greeting = own_download(api, calm_peer, calm)
        step("the engine's own download without a flood took %.2f s, %.2f s from the engine taking its peer's "
             "connection" % (calm_took, calm_from_greeting))

        flooder = Flooder(peer_port, talking).start()
        flood_started = time.monotonic()
        flood_ends = flood_started + flood_seconds
        wait_until(lambda: flooder.failure or flooder.opened >= FLOOD, SETUP_SECONDS, "the flood's connections")
        assert flooder.failure is None, "the flooder failed: %s" % flooder.failure
        time.sleep(max(0.0, flood_started + FLOOD_UP_SECONDS - time.monotonic()))
        step("flooding: %d connections opened, %d closed by the engine" % (flooder.opened, flooder.closed_by_engine))

        download_started = time.monotonic()
        api.ok("/downloads/add?" + downloaded.magnet_query())
        download_took = None
        round_trips = TALKING_ROUND_TRIPS if talking else (0.0,)
        next_try = time.monotonic()
        while time.monotonic() < flood_ends:
            now = time.monotonic()
            if now >= next_try and now + TRY_SECONDS <= flood_ends:
                tries.append(Try(len(tries), peer_port, shared_tth, shared_data, now + TRY_SECONDS,
                                 round_trips[len(tries) % len(round_trips)]))
                next_try = now + TRY_INTERVAL
            if download_took is None and downloaded.tth in api.listed("/downloads/completed"):
                download_took = time.monotonic() - download_started
                step("the engine's own download completed")
            assert flooder.failure is None, "the flooder failed: %s" % flooder.failure
            time.sleep(0.1)
        for attempt in tries:
            attempt.thread.join(TRY_SECONDS + 5)
        # The flood goes on until the engine's own download has ended, so
        # that all of it is timed under the flood.
        if download_took is None:
            wait_until(lambda: flooder.failure or downloaded.tth in api.listed("/downloads/completed"),
                       SETUP_SECONDS, "the engine's own download under the flood", interval=0.1)
            assert flooder.failure is None, "the flooder failed: %s" % flooder.failure
            download_took = time.monotonic() - download_started
            step("the engine's own download completed, the flood still on")
        flood_took = time.monotonic() - flood_started
        opened, closed = flooder.opened, flooder.closed_by_engine
        flooder.stop()
        flooder = None
        step("flood over")

        print("    the flooder opened %d %s connections in %.0f s, %d closed by the engine"
              % (opened, "talking" if talking else "silent", flood_took, closed), flush=True)
        for attempt in tries:
            print("    try %d%s: %s%s" % (
                attempt.number, " (round trip %.1f s)" % attempt.round_trip if talking else "", attempt.outcome,
                " in %.2f s" % attempt.took if attempt.took is not None else ""), flush=True)
        assert tries, "no try fitted in the flood"
        short = []
        for round_trip in round_trips:
            group = [attempt for attempt in tries if attempt.round_trip == round_trip]
            succeeded = sum(1 for attempt in group if attempt.succeeded())
            print("    %d of %d downloaders%s got the file"
                  % (succeeded, len(group), " %.1f s away" % round_trip if talking else ""), flush=True)
            if 2 * succeeded < len(group):
                short.append("%d of %d%s" % (succeeded, len(group), " %.1f s away" % round_trip if talking else ""))
        connected = peer.first_connect_after(download_started)
        greeted = peer.last_greeting_before(download_started + download_took)
        assert connected is not None and greeted is not None and greeted >= download_started, \
            "the engine never accepted its peer's connection for its own download"
        from_greeting = download_started + download_took - greeted
        print("    its peer's connects completed at %s s and the engine's $Lock came at %s s"
              % (", ".join("%.2f" % (at - download_started) for at in peer.connected_at if at >= download_started),
                 ", ".join("%.2f" % (at - download_started) for at in peer.greeted_at if at >= download_started)),
              flush=True)
        ratio = from_greeting / max(calm_from_greeting, 0.001)
        print("    the engine's own download of %d MiB took %.2f s during the flood: its peer connected after "
              "%.2f s, the engine took its connection after %.2f s, and the download ended %.2f s later; "
              "without the flood %.2f s in all, %.2f s from the engine taking the connection: ratio "
              "flood/calm %.2f (bound %.1f)"
              % (DOWNLOAD_BYTES // MIB, download_took, connected - download_started, greeted - download_started,
                 from_greeting, calm_took, calm_from_greeting, ratio, OWN_DOWNLOAD_RATIO_BOUND), flush=True)
        assert not short, "only %s downloaders got the file" % ", ".join(short)
        assert ratio <= OWN_DOWNLOAD_RATIO_BOUND, \
            "the engine's own download took %.1f times as long during the flood" % ratio
        for done in (downloaded, calm):
            with open(os.path.join(engine.download_dir, done.name), "rb") as got:
                assert got.read() == done.data, "the downloaded %s differs from the peer's" % done.name
        assert engine.process.poll() is None, "the engine ended"
        api.ok("/status")
        engine.stop()
        assert engine.process.returncode == 0, "the engine exited with %s" % engine.process.returncode
        found = engine.sanitizer_reports()
        assert not found, "the sanitizers reported:\n%s" % "".join(found[:20])
    finally:
        if flooder:
            flooder.stop()
        peer.stop()
        calm_peer.stop()


def own_download(api, source, shared):
    """The engine downloads the peer's file: seconds from the request, and
    from the engine taking the peer's connection, to the file listed as
    completed."""
    started = time.monotonic()
    api.ok("/downloads/add?" + shared.magnet_query())
    wait_until(lambda: shared.tth in api.listed("/downloads/completed"), SETUP_SECONDS,
               "the engine's own download of %s" % shared.name, interval=0.1)
    took = time.monotonic() - started
    greeted = source.last_greeting_before(started + took)
    if greeted is None or greeted < started:
        raise BenchError("the engine never took %s's connection for its download" % source.nick)
    return took, started + took - greeted


def main():
    begin(__doc__, why_not_runnable())
    host = os.path.abspath(sys.argv[1])
    flood_seconds = FLOOD_SECONDS
    options = sys.argv[2:]
    talking = "--talking" in options
    if talking:
        options.remove("--talking")
    if len(options) == 2 and options[0] == "--seconds":
        flood_seconds = float(options[1])
    elif options:
        sys.exit(__doc__)
    work = tempfile.mkdtemp(prefix="velmo-peer-flood.")
    children = Children()
    passed = False
    started = time.monotonic()
    try:
        run(host, work, children, flood_seconds, talking)
        passed = True
    except (AssertionError, BenchError) as error:
        print("FAILED: %s" % error, flush=True)
        if os.path.exists(os.path.join(work, "engine.err")):
            print("    kept for a look: %s (engine.err, hub.err)" % work, flush=True)
    finally:
        children.stop_all()
        if passed:
            shutil.rmtree(work, ignore_errors=True)
    print("%s in %.1f s" % ("passed" if passed else "failed", time.monotonic() - started))
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
