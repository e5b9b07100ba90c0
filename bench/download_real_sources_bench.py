#!/usr/bin/python3
"""Loopback downloads of one large file by the engine and by a real Direct
Connect client (eiskaltdcpp-daemon, a third instance beside the two that
share the file), timed the same way side by side in one run: pairs of
runs, the order of engine and client swapped from pair to pair, so that a
disk or a machine that drifts favours neither. For each figure the median,
the minimum and the maximum over the pairs are printed.

Both sides are timed alike: the clock starts just before the request (the
engine's "/downloads/add", the client's magnet) and stops when the final
file (not the engine's ".part", not the client's temporary file) stands
on disk with its full size; its bytes are compared with the source after
the clock has stopped. The CPU of the downloader (utime + stime from /proc)
counts from the request to that moment. Each downloader is a fresh process
logged into the hub before its clock starts, and both learn their sources
from a search of the hub. A raw packet socket on the loopback, which
neither downloader knows of, gives for both the time from the request to
the first $ADCGET and to the first $ADCSND of the file (the first data).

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
  >= 1.5 at the median and >= 1.2 at the minimum.
- The engine checks the Tiger tree of a finished file before it shares it
  (of the pieces as they arrived; of the whole file read again only when
  that tree is missing); the client checks each block while it downloads.
  So the engine's request to checked and shared (the file listed in its
  share) is printed against the client's request to complete too, and so
  are the CPU seconds per GiB to those moments. Goals: engine/client
  >= 1.5 at the median; CPU engine <= client. The engine's time from the
  rename that gives the file its final name to the share listing it is
  printed too: the check by the tree of the pieces as they arrived, with
  no read of the file (goal: within 10 ms).
- Request to the first $ADCGET: goal engine <= client at the median.
- Answer times while downloading: the engine's "/status" and the client's
  JSON-RPC "show.version", each asked every 20 ms on a new connection,
  during every run of its side and in the 2 s before it (the idle
  downloader: what the machine alone adds). Goal: the engine's p99 < 5 ms.

After the pairs, one more engine run queues a second file of the same
source with the first: the gap between the end of the first and the first
byte of the second is reported (goal: within one scheduler pass), and then
a third file queued only after the second ended, with the number of
connection requests the engine sent that client (one connection serves all
three).

With --ncdc, ncdc (another real client, driven in a terminal of its own)
shares a file of the same size that no one else has, and each pair also
has the engine and the client download it, timed the same way (goal >=
1.0).

    bench/download_real_sources_bench.py [size in MiB, default 1024] [--pairs N, default 5]
                                         [--timeout SECONDS] [--ncdc]

Runs in a network namespace of its own (unshare -n, loopback only), so it
needs root. Everything listens on 127.0.0.1. The engine runs in the host
program: TALVORN_HOST names it, default build/tests/host/talvorn_host.

Both sources share the same file on disk and hash it before any timing
starts. Each engine run has a home and folders of its own and stops after
its download, so the client, which searches the hub for its sources, never
finds the engine's copy. Run it on a quiet machine: other work on the
cores or the disk shows in the spread.
"""

import os
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ElementTree

# Importing the shared modules must leave no cache files in the tree.
sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
# How both sides are timed, the client's download and the run in a
# namespace of its own come from bench_support; the hub, the host program
# and the clients from the tests' loopback DC world.
from bench_support import (ClientDownload, TimedDownloads, add_pairs_option, check_same_bytes, make_file,  # noqa: E402
                           option_parser, pair_orders, parse_options, percentiles, print_figure, ratios, run_benchmark,
                           spread)
from child_processes import BenchError, wait_until  # noqa: E402
from folder_watch import FolderWatch  # noqa: E402
from loopback_dc_peers import (ENGINE_NICK, GIB, MIB, NCDC, SETUP_SECONDS, Daemon, Engine, Hub,  # noqa: E402
                               Ncdc, tiger_tree_hash)
from transfer_capture import TransferCapture  # noqa: E402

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
SIDES = ("engine", "client")
SIDE_NAMES = {"engine": "engine (talvorn_host)", "client": "eiskaltdcpp-daemon"}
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


def shares(engine, path, size):
    status, body = engine.get("/share/list")
    return status == 200 and any(share.findtext("Path") == path and share.findtext("Size") == str(size)
                                 for share in ElementTree.fromstring(body).iter("Share"))


class ShareWatch:
    """The engine's final file: when its final name appears (inotify: the
    kernel tells, nothing is polled while the file downloads) and when the
    share first lists it after that (asked every 2 ms, a few asks between
    the rename and the listing). Waits on a thread of its own from the
    request on, so it sees both moments as they come, not after the timed
    run's own looks and the probes' stop."""

    def __init__(self, engine, target, size, seconds):
        self.engine = engine
        self.target = target
        self.size = size
        self.seconds = seconds
        self.named = self.listed = None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        self.folder = FolderWatch(os.path.dirname(target))

    def start(self):
        self.thread.start()
        return self

    def watch(self):
        try:
            if not self.folder.wait_for(os.path.basename(self.target), self.seconds):
                return
        finally:
            self.folder.close()
        self.named = time.monotonic()
        while not shares(self.engine, self.target, self.size):
            if self.stopping.wait(0.002):
                return
        self.listed = time.monotonic()

    def named_to_listed(self):
        """Seconds from the final name to the share's listing; None when
        either was not seen within the watch's seconds."""
        self.thread.join(self.seconds)
        self.stopping.set()
        self.thread.join()
        return None if self.listed is None else self.listed - self.named


class EngineDownload:
    """The engine's download of a file through its API, for TimedDownloads;
    its probe asks "/status"."""

    def __init__(self, label, engine, incoming, name, tth, size, seconds):
        self.label = label
        self.engine = engine
        self.pid = engine.process.pid
        self.name = name
        self.target = os.path.join(incoming, name)
        self.tth = tth
        self.size = size
        self.share_watch = ShareWatch(engine, self.target, size, seconds)

    def request(self):
        self.share_watch.start()
        queue(self.engine, self.tth, self.name, self.size)

    def waiting(self):
        pass

    def probe_request(self):
        return (self.engine.port, "GET", "/status?auth_token=" + self.engine.token, "", "")

    def state(self):
        return self.engine.get("/downloads/list")[1]

    def wait_shared(self, watch, seconds):
        """The engine checks the finished file (by the tree of its pieces as
        they arrived, else by reading it on its share thread), then shares
        it: marks "shared" on the watch when the share lists the file.
        Returns the seconds from its final name's appearance to the share
        listing it (ShareWatch)."""
        wait_until(lambda: shares(self.engine, self.target, self.size), seconds,
                   "the engine to check and share the file", interval=0.002)
        watch.mark("shared")
        return self.share_watch.named_to_listed()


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


class Kind:
    """The pairs of one kind of download (two sources, one, ncdc's): each
    side's TimedDownloads per pair. counted_sources: the sources whose
    uploads are split per run (clients with a JSON-RPC)."""

    def __init__(self, label, title, goal, tth, size, source_file, counted_sources):
        self.label = label
        self.title = title
        self.goal = goal
        self.tth = tth
        self.size = size
        self.source_file = source_file
        self.counted_sources = counted_sources
        self.runs = {side: [] for side in SIDES}

    def run(self, side, options, work, children, hub, capture):
        folder = os.path.join(work, "%s-%s-%d" % (side, self.label, len(self.runs[side])))
        os.makedirs(folder)
        if side == "engine":
            process = start_engine(options, children, hub, folder)
            download = EngineDownload(side, process, os.path.join(folder, "engine-incoming"), FILE_NAME,
                                      self.tth, self.size, options.timeout)
        else:
            process = Daemon(children, folder, GETTER_NICK, extra_settings=SEGMENTED_CLIENT)
            process.join(hub)
            hub.online(GETTER_NICK)
            download = ClientDownload(side, process, hub, self.tth, self.size)
        uploaded = [uploaded_bytes(source) for source in self.counted_sources]
        timed = TimedDownloads([download], {side: download.pid}, capture)
        timed.run(options.timeout)
        if side == "engine":
            timed.named_to_shared = download.wait_shared(timed.watch, options.timeout)
        check_same_bytes(side, self.source_file, download.target)
        os.remove(download.target)
        # A client counts an upload once its connection has ended.
        children.stop(process.process)
        if len(self.counted_sources) > 1:
            timed.per_source = uploads_since(self.counted_sources, uploaded, self.size)
        self.runs[side].append(timed)

    def seconds(self, side, moment=None):
        return [run.watch.seconds[moment or side] for run in self.runs[side]]

    def cpu_per_gib(self, side, moment=None):
        return [run.watch.cpu[moment or side][side] * GIB / self.size for run in self.runs[side]]

    def throughput(self, side):
        return [self.size / MIB / seconds for seconds in self.seconds(side)]

    def observed(self, side, name):
        return [getattr(run, name) for run in self.runs[side]]


def measure(options, work, children):
    size = options.size_mib * MIB
    hub = Hub(children, work)
    capture = TransferCapture().start()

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
    ncdc = None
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

    single_name, single_tth, single_size, single_file = own_files[0]
    kinds = [Kind("two", "two sources", ">= 1.4", tth, size, source_file, sources),
             Kind("one", "one source", ">= 1.5 at the median, >= 1.2 at the minimum", single_tth, single_size,
                  single_file, sources[:1])]
    if ncdc:
        kinds.append(Kind("ncdc", "one source, ncdc (%s has it alone)" % NCDC_NICK, ">= 1.0", ncdc_tth, size,
                          ncdc_file, []))
    for pair, order in pair_orders(options.pairs, SIDES):
        for kind in kinds:
            for side in order:
                kind.run(side, options, work, children, hub, capture)
            engine_run, client_run = kind.runs["engine"][-1], kind.runs["client"][-1]
            print("  pair %d, %s: request -> complete: engine %.3f s, client %.3f s; engine -> checked and "
                  "shared %.3f s (%s first)"
                  % (pair + 1, kind.title, engine_run.seconds(), client_run.seconds(),
                     engine_run.watch.seconds["shared"], order[0]), flush=True)

    folder = os.path.join(work, "engine-back-to-back")
    os.makedirs(folder)
    engine = start_engine(options, children, hub, folder)
    back_to_back = BackToBack(engine, hub, own_files)
    back_to_back.run(os.path.join(folder, "engine-incoming") + "/", options.timeout)
    children.stop(engine.process)
    capture.stop()

    print("download_real_sources_bench: %d MiB files, loopback, eiskaltdcpp-daemon sources and client, "
          "%d pairs, engine and client in turn, each timed from its request to its final file complete "
          "on disk, byte-equal checked" % (options.size_mib, options.pairs))
    print("  (each figure: median, min and max over the pairs)")
    for kind in kinds:
        report_kind(kind)
    report_probes(kinds)
    report_back_to_back(back_to_back)
    return 0


def source_split(run):
    return " / ".join("%.0f" % (part / MIB) for part in run.per_source)


def report_sides(label, values, form="%.2f"):
    print_figure(label, values, [(side, SIDE_NAMES[side]) for side in SIDES], form)


def report_kind(kind):
    print("  %s (%d MiB):" % (kind.title, kind.size // MIB))
    report_sides("request -> final file complete on disk, s", {side: kind.seconds(side) for side in SIDES})
    report_sides("MiB/s, request -> complete", {side: kind.throughput(side) for side in SIDES}, "%.1f")
    report_sides("request -> first $ADCGET (loopback capture), s",
                 {side: kind.observed(side, "first_get") for side in SIDES}, "%.3f")
    report_sides("request -> first $ADCSND of the file, the first data (loopback capture), s",
                 {side: kind.observed(side, "first_data") for side in SIDES}, "%.3f")
    report_sides("request -> checked and shared (the engine) / complete (the client), s",
                 {"engine": kind.seconds("engine", "shared"), "client": kind.seconds("client")})
    print("    engine: final name appears -> listed in the share, ms: %s  (goal <= 10; the name by inotify, the share asked every 2 ms)"
          % spread([seconds * 1000 for seconds in kind.observed("engine", "named_to_shared")], "%.1f"))
    report_sides("CPU s per GiB, request -> complete", {side: kind.cpu_per_gib(side) for side in SIDES})
    report_sides("CPU s per GiB, request -> checked and shared (the engine) / complete (the client)",
                 {"engine": kind.cpu_per_gib("engine", "shared"), "client": kind.cpu_per_gib("client")})
    print("    speed engine/client (client s / engine s), request -> complete:             %s  (goal %s)"
          % (spread(ratios(kind.seconds("client"), kind.seconds("engine"))), kind.goal))
    print("    speed engine/client (client s / engine s), checked and shared / complete:  %s  (goal >= 1.5 at the median)"
          % spread(ratios(kind.seconds("client"), kind.seconds("engine", "shared"))))
    print("    time engine/client (engine s / client s), request -> first $ADCGET:        %s  (goal <= 1.0 at the median)"
          % spread(ratios(kind.observed("engine", "first_get"), kind.observed("client", "first_get")), "%.3f"))
    print("    CPU engine/client, checked and shared / complete:                           %s  (goal <= 1.0)"
          % spread(ratios(kind.cpu_per_gib("engine", "shared"), kind.cpu_per_gib("client"))))
    if len(kind.counted_sources) > 1:
        client_sources = max(sum(1 for part in run.per_source if part > 0) for run in kind.runs["client"])
        print("    MiB from each source, per run: engine %s; client %s%s" % (
            ", ".join(source_split(run) for run in kind.runs["engine"]),
            ", ".join(source_split(run) for run in kind.runs["client"]),
            "" if client_sources > 1 else " (the client took everything from one source: a one-source reference)"))


def report_probes(kinds):
    """The answer times of both sides' probes, during the downloads and
    before them."""
    for side, asked, goal in (("engine", '"/status"', " (goal: p99 < 5 ms)"),
                              ("client", 'JSON-RPC "show.version"', " (for comparison)")):
        runs = [run for kind in kinds for run in kind.runs[side]]
        during = [latency for run in runs for latency in run.latencies[side]]
        idle = [latency for run in runs for latency in run.idle_latencies[side]]
        failures = sum(run.probe_failures for run in runs)
        if not during or not idle:
            print("  %s of the %s: no answer" % (asked, SIDE_NAMES[side]))
            continue
        print("  %s of the %s, every 20 ms on a new connection: while downloading %d answers, p50 %.2f ms, "
              "p99 %.2f ms, max %.2f ms%s%s" % ((asked, SIDE_NAMES[side], len(during)) + percentiles(during) +
                                              (", %d failed" % failures if failures else "", goal)))
        print("    idle, 2 s before each download: %d answers, p50 %.2f ms, p99 %.2f ms, max %.2f ms"
              % ((len(idle),) + percentiles(idle)))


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
        # The last runs' logs: the one that failed and the two before it.
        runs = sorted((name for name in os.listdir(work) if name.startswith(("engine-", "client-"))),
                      key=lambda name: os.path.getmtime(os.path.join(work, name)))[-3:]
        return [name + "/engine.err" for name in runs] + [name + "/" + GETTER_NICK + "/daemon.out"
                                                          for name in runs] + ["hub.err"] + \
            [nick + "/daemon.out" for nick in SOURCE_NICKS] + \
            [NCDC_NICK + "/" + name for name in ("logs/main.log", "logs/#hub.log", "stderr.log")]
    parser = option_parser(__doc__)
    add_pairs_option(parser)
    parser.add_argument("--ncdc", action="store_true", help="also measure a one-source download from ncdc")
    options = parse_options(parser)
    if options.ncdc and not os.access(NCDC, os.X_OK):
        sys.exit("download_real_sources_bench: %s not found" % NCDC)
    return run_benchmark("download_real_sources_bench", __file__, NAMESPACE_MARK,
                         ("unshare", "ip", "rhash", "cmp"), options, measure, logs)


if __name__ == "__main__":
    sys.exit(main())
