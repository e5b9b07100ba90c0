#!/usr/bin/python3
"""Loopback downloads of one large file by the engine and by a real Direct
Connect client (eiskaltdcpp-daemon, a third instance beside the two that
share the file), side by side in one run: pairs of runs, the order of
engine and client swapped from pair to pair, so that a disk or a machine
that drifts does not favour one of them. For each figure the median, the
minimum and the maximum over the pairs are printed.

- Two sources: both clients share the file; the client downloads with
  segmented downloading on (eiskaltdcpp-daemon's SegmentedDL, off by
  default, which otherwise takes the whole file from the first source).
  What each downloader took from each source is printed beside it; a
  client that still took everything from one source is reported as one
  source. On loopback it does so even with SegmentedDL on (also with both
  sources known before it starts, and with OverLapChunks): it sizes a
  source's segment by that source's speed, and the first source's segment
  covers the file before the second is asked. Goal: engine/client >= 1.4.
- One source: a file only the first client shares. Goal: engine/client
  >= 1.0 at the median and >= 0.9 at the minimum.
- CPU seconds per GiB count the same work on both sides: the engine's
  from queueing to the end of its own check of the finished file (its
  Tiger tree hash, before it shares the file); the client checks each block
  while it downloads (its CPU counts to the finished file). Goal: engine
  <= client.
- The local API's "/status" answer time while the engine downloads (asked
  every STATUS_INTERVAL s on a new connection, as the page does): p50, p99
  and max over the engine's runs, and the same for the idle engine in the
  IDLE_PROBE_SECONDS before each download, which shows what the machine
  alone adds. Goal: p99 < 5 ms.

After the pairs, one more engine run queues a second file of the same
source with the first: the gap between the end of the first and the first
byte of the second is reported (goal: within one scheduler pass), and then
a third file queued only after the second ended, with the number of
connection requests the engine sent that client (one connection serves all
three).

With --ncdc, ncdc (another real client, driven in a terminal of its own)
shares a file of the same size that no one else has; the engine downloads
it, then the client downloader does, once, and the one-source ratio is
printed for ncdc as the source too (goal >= 1.0).

    bench/download_real_sources_bench.py [size in MiB, default 1024] [--pairs N, default 5]
                                         [--timeout SECONDS] [--ncdc]

Runs in a network namespace of its own (unshare -n, loopback only), so it
needs root. Everything listens on 127.0.0.1. The engine runs in the host
program: TALVORN_HOST names it, default build/tests/host/talvorn_host.

Both sources share the same file on disk and hash it before any timing
starts. Each engine run starts a fresh engine (a home and folders of its
own) that logs into the hub, downloads and stops, so the client, which
searches the hub for its sources, never finds the engine's copy. Each run
is timed from the first byte to the finished file; the time from queueing
(the magnet) to the finished file is printed too. Every download is
checked byte for byte against the source. Run it on a quiet machine: other
work on the cores or the disk shows in the spread.
"""

import os
import statistics
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ElementTree

# Importing the shared modules must leave no cache files in the tree.
sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
# The client's timed download and the run in a namespace of its own come
# from bench_support; the hub, the host program and the client from the
# tests' loopback DC world.
from bench_support import Download, make_file, option_parser, parse_options, run_benchmark  # noqa: E402
from child_processes import BenchError, cpu_seconds, wait_until  # noqa: E402
from loopback_dc_peers import (ENGINE_NICK, GIB, MIB, NCDC, SETUP_SECONDS, Daemon, Engine, Hub,  # noqa: E402
                               Ncdc, tiger_tree_hash)

NAMESPACE_MARK = "DOWNLOAD_REAL_SOURCES_BENCH_IN_NAMESPACE"
SOURCE_NICKS = ("source1", "source2")
GETTER_NICK = "getter"
FILE_NAME = "download.bin"
SINGLE_NAME = "single.bin"
SECOND_NAME = "second.bin"
THIRD_NAME = "third.bin"
NCDC_NICK = "ncdcsource"
NCDC_NAME = "from-ncdc.bin"
MIN_SEARCH_INTERVAL = 2
STATUS_INTERVAL = 0.02
IDLE_PROBE_SECONDS = 2
# The client downloads a file of several sources in segments only with this.
SEGMENTED_CLIENT = [("SegmentedDL", "int", "1")]


def listed(engine, tth):
    """The engine's list entry of the download: (flushed bytes, sources), or
    None once it has left the queue."""
    status, body = engine.get("/downloads/list")
    if status != 200:
        raise BenchError("the engine answered %d to /downloads/list" % status)
    for item in ElementTree.fromstring(body).iter("Download"):
        if item.findtext("TTH") == tth:
            return int(item.findtext("Downloaded") or 0), int(item.findtext("Sources") or 0)
    return None


def completed(engine, tth):
    status, body = engine.get("/downloads/completed/list")
    return status == 200 and ("<TTH>%s</TTH>" % tth).encode() in body


def queue(engine, tth, name, size):
    status, body = engine.get("/downloads/add?xt=urn:tree:tiger:%s&dn=%s&xl=%d" % (tth, name, size))
    if status != 200:
        raise BenchError("the engine answered %d to /downloads/add: %r" % (status, body))


def connection_requests(hub, engine_nick, nick):
    """How often the engine asked the nick to connect, either way round."""
    prefixes = (("$ConnectToMe %s " % nick).encode(), ("$RevConnectToMe %s %s|" % (engine_nick, nick)).encode())
    return sum(command.startswith(prefixes) for command in hub.received(engine_nick))


class BackToBack:
    """The engine queues a file the first source alone has and a second file
    of the same source at once, then a third once the second has ended."""

    def __init__(self, engine, hub, files):
        self.engine = engine
        self.hub = hub
        self.files = files  # (name, tth, size, source path) each

    def run(self, incoming, seconds):
        (first, first_tth, first_size, _), (second, second_tth, second_size, _) = self.files[:2]
        requests_before = connection_requests(self.hub, ENGINE_NICK, SOURCE_NICKS[0])
        queued = time.monotonic()
        queue(self.engine, first_tth, first, first_size)
        queue(self.engine, second_tth, second, second_size)
        deadline = queued + seconds
        first_byte = first_done = second_byte = None
        self.second_known_before_end = False
        # The second file may start before the first has ended (its last
        # piece still on its way to the disk): both moments are waited for.
        while second_byte is None or first_done is None:
            now = time.monotonic()
            if first_done is None:
                entry = listed(self.engine, first_tth)
                if first_byte is None and entry is not None and entry[0] > 0:
                    first_byte = now
                if entry is None and completed(self.engine, first_tth):
                    first_done = now
            entry = listed(self.engine, second_tth)
            if first_done is None and entry is not None and entry[1] > 0:
                self.second_known_before_end = True
            if second_byte is None and (entry is not None and entry[0] > 0 or
                                        entry is None and completed(self.engine, second_tth)):
                second_byte = now
            if now >= deadline:
                raise BenchError("back to back: not done in %d s (%s)" % (seconds, self.engine.get("/downloads/list")[1]))
            time.sleep(0.002)
        wait_until(lambda: completed(self.engine, second_tth), seconds, "the second file to finish", interval=0.01)
        self.first_seconds = first_done - (first_byte if first_byte is not None else queued)
        self.first_size = first_size
        self.gap = second_byte - first_done
        # Queued only now: the first two files are done, the client's
        # connection is the one that came for them.
        third, third_tth, third_size, _ = self.files[2]
        queued = time.monotonic()
        queue(self.engine, third_tth, third, third_size)
        wait_until(lambda: completed(self.engine, third_tth), seconds, "the third file to finish", interval=0.01)
        self.third_seconds = time.monotonic() - queued
        self.requests = connection_requests(self.hub, ENGINE_NICK, SOURCE_NICKS[0]) - requests_before
        for name, _, _, source in self.files:
            if subprocess.run(["cmp", "-s", source, incoming + name]).returncode != 0:
                raise BenchError("engine: %s differs from the shared one" % name)

    def throughput(self):
        return self.first_size / MIB / self.first_seconds


def uploaded_bytes(daemon):
    return int(daemon.call("show.ratio").get("up_bytes", 0))


class StatusProbe(threading.Thread):
    """Asks the engine's "/status" every STATUS_INTERVAL s, each time on a
    new connection, until stopped; keeps each answer's time in seconds."""

    def __init__(self, engine):
        super().__init__(daemon=True)
        self.engine = engine
        self.latencies = []
        self.failures = 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            start = time.monotonic()
            try:
                status, _ = self.engine.get("/status")
            except OSError:
                status = None
            if status == 200:
                self.latencies.append(time.monotonic() - start)
            else:
                self.failures += 1
            self.stopping.wait(STATUS_INTERVAL)

    def stop(self):
        self.stopping.set()
        self.join()


def shares(engine, path):
    status, body = engine.get("/share/list")
    return status == 200 and any(item.text == path for item in ElementTree.fromstring(body).iter("Path"))


class EngineDownload:
    """The engine's timed download of a file through its API, with the
    status probe running from queueing to the finished file."""

    def __init__(self, engine, incoming, name, sources, tth, size):
        self.engine = engine
        self.name = name
        self.target = os.path.join(incoming, name)
        self.sources = sources
        self.tth = tth
        self.size = size

    def downloaded(self):
        status, body = self.engine.get("/downloads/list")
        if status != 200:
            return 0
        for item in ElementTree.fromstring(body).iter("Download"):
            if item.findtext("TTH") == self.tth:
                return int(item.findtext("Downloaded") or 0)
        return 0

    def completed(self):
        status, body = self.engine.get("/downloads/completed/list")
        return status == 200 and ("<TTH>%s</TTH>" % self.tth).encode() in body

    def run(self, source_file, seconds):
        # The same probe on the idle engine first: what the machine alone
        # adds to an answer's time.
        idle = StatusProbe(self.engine)
        idle.start()
        time.sleep(IDLE_PROBE_SECONDS)
        idle.stop()
        self.idle_latencies = idle.latencies
        self.uploaded_before = [uploaded_bytes(source) for source in self.sources]
        cpu = cpu_seconds(self.engine.process.pid)
        probe = StatusProbe(self.engine)
        queued = time.monotonic()
        probe.start()
        try:
            status, body = self.engine.get("/downloads/add?xt=urn:tree:tiger:%s&dn=%s&xl=%d"
                                           % (self.tth, self.name, self.size))
            if status != 200:
                raise BenchError("the engine answered %d to /downloads/add: %r" % (status, body))
            first_byte = None
            deadline = queued + seconds
            while True:
                now = time.monotonic()
                if first_byte is None and self.downloaded() > 0:
                    first_byte = now
                if self.completed():
                    break
                if now >= deadline:
                    _, listed = self.engine.get("/downloads/list")
                    raise BenchError("engine: download not finished in %d s (%s)" % (seconds, listed))
                time.sleep(0.01)
        finally:
            probe.stop()
        done = time.monotonic()
        self.latencies = probe.latencies
        self.probe_failures = probe.failures
        # The engine checks the finished file's Tiger tree, then shares it:
        # that check is part of the work, as the client's inline one is.
        wait_until(lambda: shares(self.engine, self.target), seconds, "the engine to check and share the file",
                   interval=0.01)
        self.checked_seconds = time.monotonic() - queued
        self.cpu = cpu_seconds(self.engine.process.pid) - cpu
        self.total_seconds = done - queued
        self.transfer_seconds = done - (first_byte if first_byte is not None else queued)
        if not os.path.exists(self.target) or subprocess.run(["cmp", "-s", source_file, self.target]).returncode != 0:
            raise BenchError("engine: the downloaded file differs from the shared one")

    def throughput(self):
        return self.size / MIB / self.transfer_seconds


def uploads_since(sources, before, size):
    """What each source uploaded since `before`. A client counts an upload
    only when its connection has ended, so this waits until the counts add
    up to the file."""
    def counted():
        parts = [uploaded_bytes(source) - start for source, start in zip(sources, before)]
        return parts if sum(parts) >= size else None
    return wait_until(counted, SETUP_SECONDS, "the sources to count their uploads", interval=0.2)


def start_engine(options, children, hub, folder):
    engine = Engine(children, options.host, folder, hub,
                    extra_settings=[("MinSearchInterval", "int", str(MIN_SEARCH_INTERVAL))])
    hub.online(ENGINE_NICK)
    return engine


class Pairs:
    """The runs of one kind (one source or two), engine and client."""

    def __init__(self, label, tth, size, source_file, sources, source_pid):
        self.label = label
        self.tth = tth
        self.size = size
        self.source_file = source_file
        self.sources = sources
        self.source_pid = source_pid
        self.engine_runs = []
        self.client_runs = []

    def run_engine(self, options, work, children, hub):
        folder = os.path.join(work, "engine-%s-%d" % (self.label, len(self.engine_runs)))
        os.makedirs(folder)
        engine = start_engine(options, children, hub, folder)
        run = EngineDownload(engine, os.path.join(folder, "engine-incoming") + "/", FILE_NAME, self.sources,
                             self.tth, self.size)
        run.run(self.source_file, options.timeout)
        # A client counts an upload once its connection has ended.
        children.stop(engine.process)
        run.per_source = uploads_since(self.sources, run.uploaded_before, self.size)
        os.remove(run.target)
        self.engine_runs.append(run)

    def run_client(self, options, getter, hub):
        uploaded = [uploaded_bytes(source) for source in self.sources]
        run = Download("%s-by-client-%d" % (self.label, len(self.client_runs)), getter, hub, self.tth, self.size,
                       self.source_pid)
        run.run(self.source_file, options.timeout)
        run.per_source = uploads_since(self.sources, uploaded, self.size)
        self.client_runs.append(run)

    def ratios(self):
        return [engine.throughput() / client.throughput()
                for engine, client in zip(self.engine_runs, self.client_runs)]


def measure(options, work, children):
    size = options.size_mib * MIB
    hub = Hub(children, work)

    source_share = os.path.join(work, "source-share") + "/"
    os.makedirs(source_share)
    source_file = source_share + FILE_NAME
    make_file(source_file, size)
    tth = tiger_tree_hash(source_file)
    # The first source also shares files of its own, and the common file
    # through a hard link (the same page cache).
    own_share = os.path.join(work, "source1-share") + "/"
    os.makedirs(own_share)
    os.link(source_file, own_share + FILE_NAME)
    own_files = []
    for name, part in ((SINGLE_NAME, 1), (SECOND_NAME, 4), (THIRD_NAME, 8)):
        make_file(own_share + name, size // part)
        own_files.append((name, tiger_tree_hash(own_share + name), size // part, own_share + name))

    sources = [Daemon(children, work, nick, share_dir=share)
               for nick, share in zip(SOURCE_NICKS, (own_share, source_share))]
    ncdc = ncdc_file = None
    if options.ncdc:
        # A file of its own, so that ncdc is its only source; it hashes
        # while the others do.
        ncdc_share = os.path.join(work, "ncdc-share") + "/"
        os.makedirs(ncdc_share)
        ncdc_file = ncdc_share + NCDC_NAME
        make_file(ncdc_file, size)
        ncdc_tth = tiger_tree_hash(ncdc_file)
        ncdc = Ncdc(children, work, NCDC_NICK, ncdc_share)
    for source in sources:
        source.wait_hashed()
        source.join(hub)
    for nick in SOURCE_NICKS:
        hub.online(nick)
    if ncdc:
        ncdc.join(hub, size)

    getter = Daemon(children, work, GETTER_NICK, extra_settings=SEGMENTED_CLIENT)
    getter.join(hub)
    hub.online(GETTER_NICK)

    single_name, single_tth, single_size, single_file = own_files[0]
    kinds = (Pairs("two", tth, size, source_file, sources, sources[0].process.pid),
             Pairs("one", single_tth, single_size, single_file, sources[:1], sources[0].process.pid))
    for pair in range(options.pairs):
        for kind in kinds:
            order = ("engine", "client") if pair % 2 == 0 else ("client", "engine")
            for who in order:
                if who == "engine":
                    kind.run_engine(options, work, children, hub)
                else:
                    kind.run_client(options, getter, hub)
            print("  pair %d, %s source%s: engine %.1f MiB/s, client %.1f MiB/s (%s first)"
                  % (pair + 1, kind.label, "s" if kind.label == "two" else "", kind.engine_runs[-1].throughput(),
                     kind.client_runs[-1].throughput(), order[0]), flush=True)

    folder = os.path.join(work, "engine-back-to-back")
    os.makedirs(folder)
    engine = start_engine(options, children, hub, folder)
    back_to_back = BackToBack(engine, hub, own_files)
    back_to_back.run(os.path.join(folder, "engine-incoming") + "/", options.timeout)
    if ncdc:
        from_ncdc = EngineDownload(engine, os.path.join(folder, "engine-incoming") + "/", NCDC_NAME, [], ncdc_tth,
                                   size)
        from_ncdc.run(ncdc_file, options.timeout)
        from_ncdc.requests = connection_requests(hub, ENGINE_NICK, NCDC_NICK)
    children.stop(engine.process)
    if ncdc:
        ncdc_by_client = Download("ncdc-by-client", getter, hub, ncdc_tth, size, ncdc.process.pid)
        ncdc_by_client.run(ncdc_file, options.timeout)
    children.stop(getter.process)

    print("download_real_sources_bench: %d MiB files, loopback, eiskaltdcpp-daemon sources and client, "
          "%d pairs, engine and client in turn, byte-equal checked" % (options.size_mib, options.pairs))
    for kind in kinds:
        report_kind(kind)
    report_status(kinds)
    report_back_to_back(back_to_back)
    if ncdc:
        report_ncdc_source(from_ncdc, ncdc_by_client)
    return 0


def spread(values, form="%.2f"):
    return ("median " + form + ", min " + form + ", max " + form) % (
        statistics.median(values), min(values), max(values))


def source_split(run):
    return " / ".join("%.0f" % (part / MIB) for part in run.per_source)


def report_kind(kind):
    goal = ">= 1.4" if kind.label == "two" else ">= 1.0 at the median, >= 0.9 at the minimum"
    print("  %s source%s (%d MiB):" % (kind.label, "s" if kind.label == "two" else "", kind.size // MIB))
    print("  %-20s MiB/s: %s" % ("engine (talvorn_host)", spread([run.throughput() for run in kind.engine_runs],
                                                                  "%.1f")))
    print("  %-20s MiB/s: %s" % ("eiskaltdcpp-daemon", spread([run.throughput() for run in kind.client_runs],
                                                               "%.1f")))
    print("  %-20s        %s  (goal %s)" % ("ratio engine/client", spread(kind.ratios()), goal))
    print("  %-20s  s/GiB: engine %s (Tiger tree check included);" % (
        "CPU", spread([run.cpu * GIB / run.size for run in kind.engine_runs])))
    print("  %-20s         client %s (checks blocks inline)" % (
        "", spread([run.per_gib(run.getter_cpu) for run in kind.client_runs])))
    if len(kind.sources) > 1:
        client_sources = max(sum(1 for part in run.per_source if part > 0) for run in kind.client_runs)
        print("  MiB from each source, per run: engine %s; client %s%s" % (
            ", ".join(source_split(run) for run in kind.engine_runs),
            ", ".join(source_split(run) for run in kind.client_runs),
            "" if client_sources > 1 else " (the client took everything from one source: a one-source reference)"))
    print("  queued->done s: engine %s; client %s" % (
        spread([run.total_seconds for run in kind.engine_runs]),
        spread([run.total_seconds for run in kind.client_runs])))
    print("  queued->checked and shared s: engine %s" % spread([run.checked_seconds for run in kind.engine_runs]))


def percentiles(latencies):
    """p50, p99 and max of answer times, in ms."""
    ordered = sorted(latencies)

    def at(fraction):
        return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] * 1000
    return at(0.5), at(0.99), ordered[-1] * 1000


def report_status(kinds):
    runs = [run for kind in kinds for run in kind.engine_runs]
    latencies = [latency for run in runs for latency in run.latencies]
    idle = [latency for run in runs for latency in run.idle_latencies]
    failures = sum(run.probe_failures for run in runs)
    if not latencies or not idle:
        print("  /status during the engine's downloads: no answer")
        return
    print("  /status during the engine's downloads: %d answers, p50 %.2f ms, p99 %.2f ms, max %.2f ms%s "
          "(goal: p99 < 5 ms)" % ((len(latencies),) + percentiles(latencies) +
                                  (", %d failed" % failures if failures else "",)))
    print("  /status of the idle engine before each download (the machine's share): %d answers, p50 %.2f ms, "
          "p99 %.2f ms, max %.2f ms" % ((len(idle),) + percentiles(idle)))


def report_ncdc_source(by_engine, by_client):
    ratio = by_engine.throughput() / by_client.throughput()
    print("  one source, ncdc (%s, %d MiB, only %s has it; one run each):" % (NCDC_NAME, by_engine.size // MIB,
                                                                             NCDC_NICK))
    print("  %-24s %10.1f MiB/s %8.2f s %8.2f CPU s per GiB" % (
        "engine (talvorn_host)", by_engine.throughput(), by_engine.transfer_seconds,
        by_engine.cpu * GIB / by_engine.size))
    print("  %-24s %10.1f MiB/s %8.2f s %8.2f CPU s per GiB" % (
        "eiskaltdcpp-daemon", by_client.throughput(), by_client.transfer_seconds,
        by_client.per_gib(by_client.getter_cpu)))
    print("  ratio engine/client, ncdc as source %.2f (goal >= 1.0); connection requests to %s: %d"
          % (ratio, NCDC_NICK, by_engine.requests))


def report_back_to_back(back_to_back):
    print("  back to back (one engine run): %s, %d MiB, %.1f MiB/s" % (
        SINGLE_NAME, back_to_back.first_size // MIB, back_to_back.throughput()))
    print("  second file of the same source, queued with the first: first byte %.3f s after the first "
          "ended (goal: one scheduler pass)%s" % (back_to_back.gap, "" if back_to_back.second_known_before_end
                                                  else "; its source was found only after the first ended"))
    print("  third file, queued after the second ended: done %.2f s after queueing; new connection requests "
          "to %s while the three downloaded: %d" % (back_to_back.third_seconds, SOURCE_NICKS[0], back_to_back.requests))
    print("  (the engine keeps one connection per user: the one opened for the first download serves the next)")


def main():
    def logs(work):
        engines = sorted(name + "/engine.err" for name in os.listdir(work) if name.startswith("engine-"))
        return engines[-2:] + ["hub.err", GETTER_NICK + "/daemon.out"] + \
            [nick + "/daemon.out" for nick in SOURCE_NICKS] + \
            [NCDC_NICK + "/" + name for name in ("logs/main.log", "logs/#hub.log", "stderr.log")]
    parser = option_parser(__doc__)
    parser.add_argument("--pairs", type=int, default=5, help="pairs of runs, engine and client (at least 1)")
    parser.add_argument("--ncdc", action="store_true", help="also measure a one-source download from ncdc")
    options = parse_options(parser)
    if options.pairs < 1:
        parser.error("at least one pair")
    if options.ncdc and not os.access(NCDC, os.X_OK):
        sys.exit("download_real_sources_bench: %s not found" % NCDC)
    return run_benchmark("download_real_sources_bench", __file__, NAMESPACE_MARK,
                         ("unshare", "ip", "rhash", "cmp"), options, measure, logs)


if __name__ == "__main__":
    sys.exit(main())
