#!/usr/bin/python3
"""A local process that floods the engine's API with idle connections must
neither stop a download nor lock out the page.

    api_flood_test.py TALVORN_HOST

The engine runs in its host program under a desktop's descriptor limits
(prlimit --nofile=SOFT:HARD) and downloads a file from a scripted peer on
the test hub, throttled so that the download lasts several seconds. Once
its first bytes are on disk, a flooder process opens more idle connections
to the API than the hard limit (FLOOD, sending nothing), holds them, and
opens a new one for each the engine closes, at most CONNECTS_PER_SECOND,
until the download has ended. Meanwhile a prober asks "/status" with the
token on a new connection every PROBE_INTERVAL seconds.

Checked: the engine raised its soft limit to the hard one; every "/status"
answered within ANSWER_BOUND; the download's row never showed an error and
the download completed byte-equal to the peer's file; the engine still
runs. Figures: the connections opened, the engine's descriptors at their
most (sampled), the slowest answer.

Needs root (a network namespace of its own with only loopback, a
descriptor limit above the flood for the flooder) and prlimit; without them
it ends with ctest's skip status.
"""

import http.client
import os
import random
import resource
import select
import shutil
import socket
import sys
import tempfile
import time
import traceback

sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from child_processes import BenchError, Children, wait_until  # noqa: E402
from engine_api import Api, StatusProber  # noqa: E402
from flooder_process import FlooderProcess  # noqa: E402
from loop_disk import begin  # noqa: E402
from loopback_dc_peers import ENGINE_NICK, Engine, Hub  # noqa: E402
from scripted_dc_peer import ScriptedDcPeer  # noqa: E402

MIB = 1024 * 1024
SOFT_LIMIT = 1024
HARD_LIMIT = 4096
# More than the engine may ever hold, whatever share it gives the API.
FLOOD = HARD_LIMIT + 512
# The flood's pace: fast enough to pass the hard limit within a few
# seconds, slow enough that the listen queue does not fill while the
# engine waits for a core (a full queue drops the prober's handshake too,
# and the kernel tries again only a second later).
CONNECTS_PER_SECOND = 1000
TURN_SECONDS = 0.02
FILE_BYTES = 8 * MIB
PIECE_BYTES = MIB
PEER_RATE = MIB
PROBE_INTERVAL = 0.05
ANSWER_BOUND = 2.0
DOWNLOAD_SECONDS = 90
PEER_NICK = "peer"


class Flooder(FlooderProcess):
    """Idle connections to the API from a process of their own (the
    peer's and the prober's sockets stay below 1024, where select()
    works): non-blocking connects, so a full listen queue holds nobody up;
    one closed by the engine (or refused) is dropped and replaced, within
    the pace. The counts are shared with this process."""

    def __init__(self, port):
        super().__init__(flood, port, ("most_held",))

    @property
    def most_held(self):
        return self.counts["most_held"].value


def flood(port, stopping, opened, closed, most_held, failed):
    """The flooder process: until stopping, FLOOD idle connections at most
    CONNECTS_PER_SECOND."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (FLOOD + 1024, FLOOD + 1024))
    held = {}
    try:
        while not stopping.is_set():
            started = time.monotonic()
            for _ in range(min(int(CONNECTS_PER_SECOND * TURN_SECONDS), FLOOD - len(held))):
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setblocking(False)
                sock.connect_ex(("127.0.0.1", port))
                held[sock.fileno()] = sock
                opened.value += 1
            most_held.value = max(most_held.value, len(held))
            # Whatever is readable has been closed (or refused) by the
            # engine: these connections send nothing, so nothing else comes.
            poller = select.poll()
            for fd in held:
                poller.register(fd, select.POLLIN)
            for fd, _ in poller.poll(0):
                held.pop(fd).close()
                closed.value += 1
            stopping.wait(max(0.0, started + TURN_SECONDS - time.monotonic()))
    except Exception:
        traceback.print_exc()
        failed.value = 1
    finally:
        for sock in held.values():
            sock.close()


def engine_complaints(work):
    """The engine's lines about a paused download or missing descriptors,
    each once."""
    try:
        with open(os.path.join(work, "engine.err"), errors="replace") as log:
            lines = [line.rstrip() for line in log if "paused" in line or "Too many open files" in line]
    except OSError:
        return []
    return list(dict.fromkeys(lines))


def why_not_runnable():
    if os.geteuid() != 0:
        return "needs root (a network namespace, a descriptor limit above the flood)"
    for tool in ("prlimit", "unshare", "ip"):
        if not shutil.which(tool):
            return "%s is not installed" % tool
    return None


def run(host, work, children):
    started = time.monotonic()

    def step(what):
        print("  %6.1f s  %s" % (time.monotonic() - started, what), file=sys.stderr, flush=True)

    hub = Hub(children, work)
    peer = ScriptedDcPeer(hub.port, PEER_NICK, os.path.join(work, "peer"))
    shared = peer.share("flooded.bin", random.Random(7).randbytes(FILE_BYTES))
    peer.start()
    try:
        hub.online(PEER_NICK)
        engine = Engine(children, host, work, hub, extra_settings=[("DownloadMaxChunkSize", "int", str(PIECE_BYTES))],
                        launcher=["prlimit", "--nofile=%d:%d" % (SOFT_LIMIT, HARD_LIMIT), "--"])
        hub.online(ENGINE_NICK)
        api = Api(engine, ANSWER_BOUND)
        step("hub, peer and engine up")
        soft = engine.soft_descriptor_limit()
        assert soft == HARD_LIMIT, "the engine's soft descriptor limit is %s, not the hard %d" % (soft, HARD_LIMIT)

        peer.set_rate(PEER_RATE)
        api.ok("/downloads/add?" + shared.magnet_query())
        wait_until(lambda: int((api.row(shared.tth) or {}).get("Downloaded") or 0) > 0, 60,
                   "the download's first bytes")
        step("downloading")

        prober = StatusProber(api, interval=PROBE_INTERVAL, bound=ANSWER_BOUND, give_up=ANSWER_BOUND + 1).start()
        flooder = Flooder(engine.port).start()
        errors = []
        most_descriptors = 0
        try:
            def finished():
                nonlocal most_descriptors
                most_descriptors = max(most_descriptors, engine.descriptor_count())
                assert flooder.failure is None, "the flooder failed:\n%s" % flooder.failure
                try:
                    row = api.row(shared.tth)
                    if row is None:
                        return shared.tth in api.listed("/downloads/completed")
                except (OSError, http.client.HTTPException) as error:
                    raise AssertionError("the download list got no answer while flooded (%r)" % error)
                if row.get("Error"):
                    errors.append(row["Error"])
                    raise AssertionError("the download shows the error %r (priority %s)"
                                         % (row["Error"], row.get("Priority")))
                return False
            wait_until(lambda: flooder.opened >= FLOOD, 60, "the flood to pass the hard limit", interval=0.2)
            step("%d idle connections opened, %d held at once" % (flooder.opened, flooder.most_held))
            wait_until(finished, DOWNLOAD_SECONDS, "the download to complete", interval=0.2)
            step("download completed")
        finally:
            flooder.stop()
            prober.stop()
        print("    the flooder opened %d connections (%d at once), %d closed by the engine; the engine held %d "
              "descriptors at most (sampled); %s"
              % (flooder.opened, flooder.most_held, flooder.closed_by_engine, most_descriptors, prober.summary()),
              flush=True)
        prober.check("while the API was flooded")
        assert prober.count() > 0, "no /status was asked"
        path = os.path.join(engine.download_dir, shared.name)
        with open(path, "rb") as got:
            assert got.read() == shared.data, "the downloaded file differs from the peer's"
        assert engine.process.poll() is None, "the engine ended"
        api.ok("/status")
        engine.stop()
        found = engine.sanitizer_reports()
        assert not found, "the sanitizers reported:\n%s" % "".join(found[:20])
    finally:
        peer.stop()


def main():
    begin(__doc__, why_not_runnable())
    host = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="velmo-api-flood.")
    children = Children()
    passed = False
    started = time.monotonic()
    try:
        run(host, work, children)
        passed = True
    except (AssertionError, BenchError) as error:
        print("FAILED: %s" % error, flush=True)
        for line in engine_complaints(work):
            print("    the engine: " + line, flush=True)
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
