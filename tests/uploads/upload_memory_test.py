#!/usr/bin/python3
"""Downloaders that ask for the file list and never read must not grow the
engine's memory: every upload of the list references the share's one
cached copy, and a connection's next request is read only once the answer
before it has left.

    upload_memory_test.py TALVORN_HOST [CASE ...]

The engine (its host program) shares a folder of SHARED_FILES small files,
whose list is about 5.6 MB plain. Then, per case, downloaders written here
connect to its client-to-client port from loopback addresses, do the
handshake and ask:
  pipelined  one connection, PIPELINED "$ADCGET file files.xml.bz2 0 -1"
             requests in one go;
  readers    READER_ADDRESSES addresses with READERS_PER_ADDRESS connections
             each, one "$ADCGET file files.xml 0 -1" on each;
and none of them reads a byte more. Over MEASURE_SECONDS the engine's
VmRSS (/proc/PID/status) must stay within the case's bound of what it was
before, while "/status" keeps answering in time; each engine is stopped
(SIGTERM) at the end of its case and must exit cleanly.

Runs itself in a network namespace with only loopback (and a mount
namespace of its own), as the other tests of the host program do; without
root it ends with ctest's skip status.
"""

import os
import shutil
import sys
import tempfile
import time
import urllib.parse

sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from child_processes import Children, free_port, wait_until  # noqa: E402
from engine_api import Api, StatusProber  # noqa: E402
from file_list_peers import downloader, fetch_list, make_share, read_answer  # noqa: E402
from loop_disk import begin  # noqa: E402
from loopback_dc_peers import Engine  # noqa: E402

MIB = 1024 * 1024
SHARED_FOLDERS = 20
SHARED_FILES = 20000
PIPELINED = 2000
READER_ADDRESSES = 30
READERS_PER_ADDRESS = 8
MEASURE_SECONDS = 5.0
SAMPLE_SECONDS = 0.1
SETUP_SECONDS = 120
# Bounds of the growth of the engine's resident memory, per case.
BOUNDS_MIB = {"pipelined": 100, "readers": 200}
# "/status" must answer within this while the downloaders hold on.
STATUS_BOUND_SECONDS = 0.5


def measured_asan_options():
    """In the sanitizer build, freed blocks wait in AddressSanitizer's
    quarantine (256 MiB) before they are used again, which would read as the
    engine's growth here: its memory is measured with a small quarantine."""
    options = os.environ.get("ASAN_OPTIONS", "")
    return (options + ":" if options else "") + "quarantine_size_mb=4"


def start_engine(children, host, work):
    """The engine on the home in work, sharing work's "share" folder; the
    first start hashes it, later ones find it in the home's "share.xml"."""
    started = time.monotonic()
    peer_port = free_port()
    # No hub: the downloaders come straight to the client-to-client port.
    engine = Engine(children, host, work, None,
                    extra_settings=[("TCPPort", "int", str(peer_port)), ("UploadSlots", "int", "3")],
                    environment={"ASAN_OPTIONS": measured_asan_options()})
    engine.peer_port = peer_port
    api = Api(engine, answer_seconds=10)
    if b"<Name>music</Name>" not in api.ok("/share/list"):
        api.ok("/share/add?name=music&path=" + urllib.parse.quote(os.path.join(work, "share")))

    def hashed():
        return b"<Size>%d</Size>" % SHARED_FILES in api.ok("/share/list")

    wait_until(hashed, SETUP_SECONDS, "the engine to hash its share", interval=0.2)
    # Both lists are built before the engine's memory is first measured.
    plain = len(fetch_list(engine.peer_port, "files.xml"))
    compressed = len(fetch_list(engine.peer_port, "files.xml.bz2"))
    print("  engine up, %d files shared and hashed, in %.1f s; list %.2f MB plain, %.0f KB compressed"
          % (SHARED_FILES, time.monotonic() - started, plain / 1e6, compressed / 1e3), flush=True)
    return engine, api


def load(case, port):
    if case == "pipelined":
        return [downloader(port, "127.0.0.1", "pipe", b"$ADCGET file files.xml.bz2 0 -1|" * PIPELINED)]
    sockets = []
    for address in range(READER_ADDRESSES):
        for n in range(READERS_PER_ADDRESS):
            sockets.append(downloader(port, "127.0.0.%d" % (address + 2), "r%d_%d" % (address, n),
                                      b"$ADCGET file files.xml 0 -1|"))
    return sockets


def run_case(case, host, work):
    children = Children()
    sockets = []
    prober = None
    try:
        engine, api = start_engine(children, host, work)
        port = engine.peer_port
        before = engine.resident_bytes()
        prober = StatusProber(api, interval=0.05, bound=STATUS_BOUND_SECONDS).start()
        bound = BOUNDS_MIB[case] * MIB
        sockets = load(case, port)
        highest = before
        deadline = time.monotonic() + MEASURE_SECONDS
        while time.monotonic() < deadline and highest - before < bound:
            highest = max(highest, engine.resident_bytes())
            time.sleep(SAMPLE_SECONDS)
        prober.stop()
        grew = (highest - before) / MIB
        print("  %s: %d connections; VmRSS %.0f MiB before, grew by %.0f MiB at most (bound %d MiB); %s"
              % (case, len(sockets), before / MIB, grew, BOUNDS_MIB[case], prober.summary()), flush=True)
        if highest - before >= bound:
            raise AssertionError("%s: the engine's memory grew by %.0f MiB" % (case, grew))
        prober.check(case)
        # The engine did answer: the first connection has its answer waiting.
        name = "files.xml.bz2" if case == "pipelined" else "files.xml"
        sockets[0].settimeout(SETUP_SECONDS)
        read_answer(sockets[0], name)
        for sock in sockets:
            sock.close()
        sockets = []
        engine.process.terminate()
        status = engine.process.wait(SETUP_SECONDS)
        if status != 0:
            raise AssertionError("%s: the engine exited with %d" % (case, status))
    finally:
        if prober:
            prober.stop()
        for sock in sockets:
            sock.close()
        children.stop_all()


def main():
    begin(__doc__, None if os.geteuid() == 0 else
          "needs root (a loopback-only network namespace, addresses 127.0.0.2 and up)")
    host = os.path.abspath(sys.argv[1])
    cases = sys.argv[2:] or sorted(BOUNDS_MIB)
    if any(case not in BOUNDS_MIB for case in cases):
        sys.exit(__doc__)
    work = tempfile.mkdtemp(prefix="upload-memory-")
    try:
        started = time.monotonic()
        make_share(os.path.join(work, "share"), SHARED_FILES, SHARED_FOLDERS)
        print("  %d files made in %.1f s" % (SHARED_FILES, time.monotonic() - started), flush=True)
        for case in cases:
            run_case(case, host, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("passed")


if __name__ == "__main__":
    main()
