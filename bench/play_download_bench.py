#!/usr/bin/python3
"""The engine's download from a real Direct Connect client (eiskaltdcpp-daemon
as the source) with and without a fast local "/play" stream of another shared
file running at the same time, in the same run. Goal: the download keeps at
least 0.8 of its speed while the stream runs (ratio with/without >= 0.8).

Before that, the start of a "/play" stream of files the engine does not have
yet, which only the client shares, once from offset 0 and once from 75 %.
Goal: the first body byte within 0.1 s of the GET and 8 MiB within 0.5 s.
The breakdown shows when the engine's $Search and its connection request
reached the hub, when the answer's header came and when the first byte.

    bench/play_download_bench.py [size in MiB, default 1024] [--rounds N] [--timeout SECONDS]

Runs in a network namespace of its own (unshare -n, loopback only), so it
needs root. Everything listens on 127.0.0.1. The engine runs in the host
program: TALVORN_HOST names it, default build/tests/host/talvorn_host. The
hub, the engine and the client come from tests/support/loopback_dc_peers.py.

The source shares two files of the same size per round; in each round the
engine downloads one alone and one while curl streams another file, shared
by the engine, from "/play" over and over to /dev/null. Rounds alternate the
order (alone first, then with the stream first, and so on), so that a drift
of the machine's speed during the run weighs on both sides alike; the ratio
is of the total throughputs. Each download is queued with "/downloads/add"
and timed from its first flushed byte to its entry in the completed list,
and checked byte for byte against the source. Before each download the dirty
pages of the one before are written out (sync), and the engine has checked
the previous download's TTH and shares it.

The play streams are memory-only ("nodisk"), each on a fresh file of
PLAY_START_MIB; the bytes read are checked against the source. The engine
searches at most every MIN_SEARCH_INTERVAL seconds (its MinSearchInterval
setting), and the second play waits that long after the first, so that its
search can go out at once as a play's search does when the interval allows.
"""

import os
import socket
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ElementTree
from urllib.parse import quote

# Importing the shared modules must leave no cache files in the tree.
sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from bench_support import (PlayRead, make_hashed_files, option_parser, parse_options, run_benchmark,  # noqa: E402
                           start_client_source)
from child_processes import BenchError  # noqa: E402
from loopback_dc_peers import ENGINE_NICK, MIB, SETUP_SECONDS, Engine, Hub  # noqa: E402

NAMESPACE_MARK = "PLAY_DOWNLOAD_BENCH_IN_NAMESPACE"
SOURCE_NICK = "clientsrc"
PLAY_NAME = "play.bin"
PLAY_START_MIB = 64
PLAY_START_READ = 8 * MIB
MIN_SEARCH_INTERVAL = 2


class HubWatch:
    """When the engine's first command starting with each prefix reached the
    hub, counting only commands sent after the watch started. Polls the hub's
    log of the engine's connection over a control connection of its own."""

    def __init__(self, hub, nick, prefixes):
        self.control = socket.create_connection(("127.0.0.1", hub.control_port), SETUP_SECONDS)
        self.reader = self.control.makefile("r")
        self.nick = nick
        self.prefixes = [prefix.encode().hex() for prefix in prefixes]
        self.before = self.counts()
        self.seen = {}
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def counts(self):
        self.control.sendall(("log %s\n" % self.nick).encode())
        counts = [0] * len(self.prefixes)
        for line in iter(self.reader.readline, ""):
            line = line.strip()
            if line == "end" or line.startswith("err"):
                break
            direction, data = line.split(" ", 1)
            for index, prefix in enumerate(self.prefixes):
                if direction == "in" and data.startswith(prefix):
                    counts[index] += 1
        return counts

    def run(self):
        while not self.stopping.is_set() and len(self.seen) < len(self.prefixes):
            now = time.monotonic()
            for index, count in enumerate(self.counts()):
                if count > self.before[index] and index not in self.seen:
                    self.seen[index] = now
            time.sleep(0.001)

    def stop(self):
        self.stopping.set()
        self.thread.join(10)
        self.control.close()

    def at(self, index):
        return self.seen.get(index)


class PlayStart(PlayRead):
    """One memory-only "/play" of a file the engine does not have, from
    `offset` on: when the header, the first body byte and PLAY_START_READ
    bytes came, and when the engine's search and connection request reached
    the hub."""

    def __init__(self, label, engine, hub, tth, size, offset):
        super().__init__(label, engine, "xt=urn:tree:tiger:%s&xl=%d&dn=start.bin&nodisk=1&auth_token=%s"
                         % (tth, size, engine.token), PLAY_START_READ, "Range: bytes=%d-\r\n" % offset)
        self.hub = hub
        self.tth = tth
        self.offset = offset

    def run(self, source_file, seconds):
        watch = HubWatch(self.hub, ENGINE_NICK, ("$Search ", "$ConnectToMe ", "$RevConnectToMe "))
        try:
            self.read(seconds)
        finally:
            watch.stop()
        if self.timed_out:
            raise BenchError("%s: %d bytes in %d s" % (self.label, len(self.body), seconds))
        if self.ended_early():
            raise BenchError("%s: the stream ended after %d bytes (%r)"
                             % (self.label, len(self.body), self.head[:200]))
        self.status = self.status_line
        self.search = watch.at(0)
        asked = [at for at in (watch.at(1), watch.at(2)) if at is not None]
        self.asked = min(asked) if asked else None
        self.check_bytes(source_file, self.offset)
        # The memory-only download goes, so that it takes nothing from the
        # downloads measured next.
        self.engine.get("/downloads/del?xt=urn:tree:tiger:%s" % self.tth)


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
            raise BenchError("the play stream failed: " + self.failure)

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
            raise BenchError("the engine answered %d to /downloads/list" % status)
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
            raise BenchError("%s: the engine answered %d to /downloads/add" % (self.label, status))
        first_byte = None
        deadline = queued + seconds
        while True:
            now = time.monotonic()
            if first_byte is None and (self.downloaded() or 0) > 0:
                first_byte = now
            if self.completed():
                break
            if now >= deadline:
                raise BenchError("%s: download not finished in %d s (queue: %s)"
                                 % (self.label, seconds, self.engine.get("/downloads/list")[1]))
            time.sleep(0.02)
        done = time.monotonic()
        self.total_seconds = done - queued
        self.transfer_seconds = done - (first_byte if first_byte is not None else queued)
        if subprocess.run(["cmp", "-s", source_file, target]).returncode != 0:
            raise BenchError("%s: the downloaded file differs from the shared one" % self.label)

    def throughput(self):
        return self.size / MIB / self.transfer_seconds

    def wait_shared(self, seconds):
        """Until the engine has checked the finished file and shares it."""
        deadline = time.monotonic() + seconds
        while True:
            status, body = self.engine.get("/share/list")
            if status == 200 and any(item.findtext("Name") == self.name
                                     for item in ElementTree.fromstring(body).iter("Share")):
                return
            if time.monotonic() >= deadline:
                raise BenchError("%s: the finished file was not shared in %d s" % (self.label, seconds))
            time.sleep(0.05)


DOWNLOAD_KINDS = ("alone", "with-play")


def download_name(kind, round_index):
    """The source's file for one download of a round."""
    return "%s-%d.bin" % (kind, round_index)


def measure(options, work, children):
    size = options.size_mib * MIB
    hub = Hub(children, work)

    source_share = os.path.join(work, "source-share") + "/"
    names = [download_name(kind, round_index) for round_index in range(options.rounds)
             for kind in DOWNLOAD_KINDS]
    hashes = make_hashed_files(source_share, names, size)
    play_dir = os.path.join(work, "play") + "/"
    play_file = play_dir + PLAY_NAME
    play_tth = make_hashed_files(play_dir, [PLAY_NAME], size)[PLAY_NAME]

    start_names = ("start.bin", "seek.bin")
    hashes.update(make_hashed_files(source_share, start_names, PLAY_START_MIB * MIB))

    engine = Engine(children, options.host, work, hub,
                    extra_settings=[("MinSearchInterval", "int", str(MIN_SEARCH_INTERVAL))])
    engine.share(PLAY_NAME, play_file, size)
    hub.online(ENGINE_NICK)
    start_client_source(children, work, hub, SOURCE_NICK, source_share)

    starts = []
    for name, fraction in zip(start_names, (0, 0.75)):
        if starts:
            # The search interval since the previous play's search.
            time.sleep(MIN_SEARCH_INTERVAL + 1)
        size_start = PLAY_START_MIB * MIB
        start = PlayStart("play from %d %%" % (fraction * 100), engine, hub, hashes[name], size_start,
                          int(size_start * fraction))
        start.run(source_share + name, 60)
        starts.append(start)
    if options.play_start_only:
        report_play_starts(starts)
        return 0

    incoming = os.path.join(work, "engine-incoming") + "/"
    # The play file is read from the page cache, as a player rereading what
    # it just buffered would; the download is what is measured.
    subprocess.run(["cat", play_file], stdout=subprocess.DEVNULL, check=True)
    alone, with_play, streams = [], [], []
    for round_index in range(options.rounds):
        order = DOWNLOAD_KINDS if round_index % 2 == 0 else DOWNLOAD_KINDS[::-1]
        for kind in order:
            name = download_name(kind, round_index)
            download = EngineDownload(name, engine, hashes[name], name, size)
            playing = kind == "with-play" and not options.no_play
            stream = PlayStream(engine, play_tth, size) if playing else None
            # Neither download meets write-back of the bytes before it.
            os.sync()
            if stream:
                stream.start()
            try:
                download.run(source_share + name, incoming + name, options.timeout)
            finally:
                if stream:
                    stream.stop()
            # The engine checks a finished file's TTH on its share thread;
            # the next download must not share the machine with that check.
            download.wait_shared(options.timeout)
            (alone if kind == "alone" else with_play).append(download)
            if stream:
                streams.append(stream)

    report(options, alone, with_play, streams)
    report_play_starts(starts)
    return 0


def report_play_starts(starts):
    print("  play start of a file only the client has, %d MiB, memory-only, seconds after the GET:"
          % PLAY_START_MIB)
    print("  %-16s %8s %8s %8s %8s %8s" % ("", "$Search", "connect", "header", "1st byte", "8 MiB"))
    for start in starts:
        print("  %-16s %s %s %s %s %s" % (start.label, start.since_get(start.search), start.since_get(start.asked),
                                          start.since_get(start.header), start.since_get(start.first_byte),
                                          start.since_get(start.done)))
    print("  ($Search and connect: when the engine's search and its connection request reached the hub;")
    print("   header: the answer's header; goal: first byte <= 0.1 s and 8 MiB <= 0.5 s)")
    for start in starts:
        print("  %s: first byte %.3f s (goal <= 0.1), 8 MiB %.3f s (goal <= 0.5), %s"
              % (start.label, start.first_byte - start.started, start.done - start.started, start.status))


def total_throughput(downloads):
    return sum(run.size for run in downloads) / MIB / sum(run.transfer_seconds for run in downloads)


def report(options, alone, with_play, streams):
    print("play_download_bench: %d MiB files, loopback, source eiskaltdcpp-daemon, byte-equal checked, "
          "%d rounds" % (options.size_mib, options.rounds))
    print("  %-34s %10s %10s %10s" % ("engine download", "MiB/s", "transfer s", "queued->done s"))
    for round_index in range(options.rounds):
        pair = (("alone", alone[round_index]), ("while /play streams another file", with_play[round_index]))
        for name, run in (pair if round_index % 2 == 0 else reversed(pair)):
            print("  %-34s %10.1f %10.2f %10.2f"
                  % ("%d. %s" % (round_index + 1, name), run.throughput(), run.transfer_seconds,
                     run.total_seconds))
    print("  (transfer: first flushed byte to the completed list; queued->done: from /downloads/add)")
    if options.no_play:
        print("  (--no-play: the downloads said to run with the stream ran without it too)")
    else:
        print("  play stream meanwhile: %.1f MiB/s over %d whole-file streams"
              % (sum(stream.bytes for stream in streams) / MIB / sum(stream.seconds for stream in streams),
                 sum(stream.streams for stream in streams)))
    print("  each round's ratio: %s" % " ".join(
        "%.2f" % (with_play[index].throughput() / alone[index].throughput()) for index in range(options.rounds)))
    print("  ratio with/without the play stream %.2f over all rounds (goal >= 0.8)"
          % (total_throughput(with_play) / total_throughput(alone)))


def main():
    parser = option_parser(__doc__)
    parser.add_argument("--no-play", action="store_true",
                        help="control run: no play stream during any download")
    parser.add_argument("--rounds", type=int, default=2,
                        help="rounds of one download alone and one beside the stream (default 2)")
    parser.add_argument("--play-start-only", action="store_true",
                        help="measure only the play starts, not the downloads")
    options = parse_options(parser)
    if options.rounds < 1:
        parser.error("at least one round")
    return run_benchmark("play_download_bench", __file__, NAMESPACE_MARK,
                         ("unshare", "ip", "rhash", "cmp", "curl"), options,
                         measure, ("engine.err", SOURCE_NICK + "/daemon.out"))


if __name__ == "__main__":
    sys.exit(main())
