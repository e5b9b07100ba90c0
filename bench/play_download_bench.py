#!/usr/bin/python3
"""The engine's download from a real Direct Connect client (eiskaltdcpp-daemon
as the source) with and without a fast local "/play" stream of another shared
file running at the same time, in the same run. Goal: the download keeps at
least 0.8 of its speed while the stream runs (ratio with/without >= 0.8).

    bench/play_download_bench.py [size in MiB, default 1024] [--timeout SECONDS]

Runs in a network namespace of its own (unshare -n, loopback only), so it
needs root. Everything listens on 127.0.0.1. The engine runs in the host
program: TALVORN_HOST names it, default build/tests/host/talvorn_host. The
hub, the engine and the client come from bench/dc_upload_bench.py.

The source shares two files of the same size; the engine downloads the first
alone and the second while curl streams a third file, shared by the engine,
from "/play" over and over to /dev/null. Each download is queued with
"/downloads/add" and timed from its first flushed byte to its entry in the
completed list; both are checked byte for byte against the source.
"""

import os
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ElementTree
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dc_upload_bench as dc  # noqa: E402

NAMESPACE_MARK = "PLAY_DOWNLOAD_BENCH_IN_NAMESPACE"
SOURCE_NICK = "clientsrc"
PLAY_NAME = "play.bin"
MIB = dc.MIB


class PlayStream:
    """curl reading "/play" of one file to /dev/null, one whole-file stream
    after another, until stopped."""

    def __init__(self, engine, tth, size):
        self.url = "http://127.0.0.1:%d/play?xt=urn:tree:tiger:%s&xl=%d&dn=%s&auth_token=%s" % (
            engine.port, tth, size, PLAY_NAME, engine.token)
        self.size = size
        self.bytes = 0
        self.streams = 0
        self.failure = None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.started = time.monotonic()
        self.thread.start()

    def run(self):
        while not self.stopping.is_set():
            done = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "120",
                                   "-w", "%{http_code} %{size_download}", self.url],
                                  stdout=subprocess.PIPE)
            fields = done.stdout.decode().split()
            if done.returncode != 0 or len(fields) != 2 or fields[0] != "200":
                self.failure = "curl ended with %d, %r" % (done.returncode, fields)
                return
            self.bytes += int(fields[1])
            self.streams += 1

    def stop(self):
        self.stopping.set()
        # Bounded by curl's own --max-time.
        self.thread.join(130)
        self.seconds = time.monotonic() - self.started
        if self.failure:
            raise dc.BenchError("the play stream failed: " + self.failure)

    def throughput(self):
        return self.bytes / MIB / self.seconds


class EngineDownload:
    """One timed download by the engine of a file the client source shares."""

    def __init__(self, label, engine, tth, name, size):
        self.label = label
        self.engine = engine
        self.tth = tth
        self.name = name
        self.size = size

    def downloaded(self):
        """Bytes flushed so far; None once the item has left the queue."""
        status, body = self.engine.get("/downloads/list")
        if status != 200:
            raise dc.BenchError("the engine answered %d to /downloads/list" % status)
        for item in ElementTree.fromstring(body).iter("Download"):
            if item.findtext("TTH") == self.tth:
                return int(item.findtext("Downloaded") or 0)
        return None

    def completed(self):
        status, body = self.engine.get("/downloads/completed/list")
        return status == 200 and any(item.findtext("TTH") == self.tth
                                     for item in ElementTree.fromstring(body).iter("Download"))

    def run(self, source_file, target, seconds):
        queued = time.monotonic()
        status, _ = self.engine.get("/downloads/add?xt=urn:tree:tiger:%s&dn=%s&xl=%d"
                                    % (self.tth, quote(self.name), self.size))
        if status != 200:
            raise dc.BenchError("%s: the engine answered %d to /downloads/add" % (self.label, status))
        first_byte = None
        deadline = queued + seconds
        while True:
            now = time.monotonic()
            if first_byte is None and (self.downloaded() or 0) > 0:
                first_byte = now
            if self.completed():
                break
            if now >= deadline:
                raise dc.BenchError("%s: download not finished in %d s (queue: %s)"
                                    % (self.label, seconds, self.engine.get("/downloads/list")[1]))
            time.sleep(0.02)
        done = time.monotonic()
        self.total_seconds = done - queued
        self.transfer_seconds = done - (first_byte if first_byte is not None else queued)
        if subprocess.run(["cmp", "-s", source_file, target]).returncode != 0:
            raise dc.BenchError("%s: the downloaded file differs from the shared one" % self.label)

    def throughput(self):
        return self.size / MIB / self.transfer_seconds


def measure(options, work, children):
    size = options.size_mib * MIB
    hub = dc.Hub(children, work)

    source_share = os.path.join(work, "source-share") + "/"
    os.makedirs(source_share)
    names = ("alone.bin", "with-play.bin")
    hashes = {}
    for name in names:
        dc.make_file(source_share + name, size)
        hashes[name] = dc.tiger_tree_hash(source_share + name)
    play_dir = os.path.join(work, "play") + "/"
    os.makedirs(play_dir)
    play_file = play_dir + PLAY_NAME
    dc.make_file(play_file, size)
    play_tth = dc.tiger_tree_hash(play_file)

    engine = dc.Engine(children, options.host, work, hub)
    engine.share(PLAY_NAME, play_file, size)
    hub.online(dc.ENGINE_NICK)
    source = dc.Daemon(children, work, SOURCE_NICK, share_dir=source_share)
    source.wait_hashed()
    source.join(hub)
    hub.online(SOURCE_NICK)

    incoming = os.path.join(work, "engine-incoming") + "/"
    alone = EngineDownload("alone", engine, hashes[names[0]], names[0], size)
    alone.run(source_share + names[0], incoming + names[0], options.timeout)

    # The play file is read from the page cache, as a player rereading what
    # it just buffered would; the download is what is measured.
    subprocess.run(["cat", play_file], stdout=subprocess.DEVNULL, check=True)
    stream = PlayStream(engine, play_tth, size)
    if not options.no_play:
        stream.start()
    try:
        with_play = EngineDownload("with-play", engine, hashes[names[1]], names[1], size)
        with_play.run(source_share + names[1], incoming + names[1], options.timeout)
    finally:
        if not options.no_play:
            stream.stop()

    report(options, alone, with_play, stream)
    return 0


def report(options, alone, with_play, stream):
    print("play_download_bench: %d MiB files, loopback, source eiskaltdcpp-daemon, byte-equal checked"
          % options.size_mib)
    print("  %-34s %10s %10s %10s" % ("engine download", "MiB/s", "transfer s", "queued->done s"))
    for name, run in (("alone", alone), ("while /play streams another file", with_play)):
        print("  %-34s %10.1f %10.2f %10.2f"
              % (name, run.throughput(), run.transfer_seconds, run.total_seconds))
    print("  (transfer: first flushed byte to the completed list; queued->done: from /downloads/add)")
    if options.no_play:
        print("  (--no-play: the second download ran without the stream too)")
        stream.seconds = 1
    print("  play stream meanwhile: %.1f MiB/s over %d whole-file streams"
          % (stream.throughput(), stream.streams))
    print("  ratio with/without the play stream %.2f (goal >= 0.8)"
          % (with_play.throughput() / alone.throughput()))


def main():
    parser = dc.option_parser(__doc__)
    parser.add_argument("--no-play", action="store_true",
                        help="control run: no play stream during the second download")
    return dc.run_benchmark("play_download_bench", __file__, NAMESPACE_MARK,
                            ("unshare", "ip", "rhash", "cmp", "curl"), dc.parse_options(parser),
                            measure, ("engine.err", SOURCE_NICK + "/daemon.out"))


if __name__ == "__main__":
    sys.exit(main())
