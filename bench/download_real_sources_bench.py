#!/usr/bin/python3
"""Loopback download of one large file from two real Direct Connect clients
(eiskaltdcpp-daemon) that share it, once by the engine and once by a third
instance of the same client, in the same run. Goal: the engine downloads at
least as fast as the client does (ratio engine/client >= 1.0). The engine's
CPU seconds per GiB downloaded are reported, the client's for comparison.

The same is measured for a file only the first client shares (one source;
goal >= 1.0). Together with that file the engine queues a second one from
the same client: the gap between the end of the first and the first byte of
the second is reported (goal: within one scheduler pass), and then a third
file queued only after the second ended, with the number of connection
requests the engine sent that client (one connection serves all three).

With --ncdc, ncdc (another real client, driven in a terminal of its own)
shares a file of the same size that no one else has; the engine downloads
it, then the client downloader does, and the one-source ratio is printed
for ncdc as the source too (goal >= 1.0).

    bench/download_real_sources_bench.py [size in MiB, default 1024] [--timeout SECONDS] [--ncdc]

Runs in a network namespace of its own (unshare -n, loopback only), so it
needs root. Everything listens on 127.0.0.1. The engine runs in the host
program: TALVORN_HOST names it, default build/tests/host/talvorn_host.

Both sources share the same file on disk and hash it before any timing
starts. The engine searches at most every MIN_SEARCH_INTERVAL seconds (its
MinSearchInterval setting), so that the second file's source is known
before the first ends. The engine leaves the hub before the client downloader joins it, so
that the client can only fetch from the two sources (the engine shares what
it downloaded). Each run is timed from the first byte to the finished file;
the time from queueing (the magnet) to the finished file is printed too.
Both downloads are checked byte for byte against the source. The engine's
CPU is counted up to the finished file, before it hashes the file again.
"""

import os
import subprocess
import sys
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
        while second_byte is None:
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
            if entry is not None and entry[0] > 0 or entry is None and completed(self.engine, second_tth):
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


class EngineDownload:
    """The engine's timed download of a file through its API."""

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
        uploaded = [uploaded_bytes(source) for source in self.sources]
        cpu = cpu_seconds(self.engine.process.pid)
        queued = time.monotonic()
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
        done = time.monotonic()
        self.cpu = cpu_seconds(self.engine.process.pid) - cpu
        self.total_seconds = done - queued
        self.transfer_seconds = done - (first_byte if first_byte is not None else queued)
        self.uploaded_before = uploaded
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

    engine = Engine(children, options.host, work, hub,
                    extra_settings=[("MinSearchInterval", "int", str(MIN_SEARCH_INTERVAL))])
    hub.online(ENGINE_NICK)
    incoming = os.path.join(work, "engine-incoming") + "/"
    by_engine = EngineDownload(engine, incoming, FILE_NAME, sources, tth, size)
    by_engine.run(source_file, options.timeout)
    back_to_back = BackToBack(engine, hub, own_files)
    back_to_back.run(incoming, options.timeout)
    if ncdc:
        from_ncdc = EngineDownload(engine, incoming, NCDC_NAME, [], ncdc_tth, size)
        from_ncdc.run(ncdc_file, options.timeout)
        from_ncdc.requests = connection_requests(hub, ENGINE_NICK, NCDC_NICK)

    # The engine shares the finished file; it leaves the hub before the
    # client joins, so the client finds the two sources only.
    children.stop(engine.process)
    # A client counts an upload when its connection ends, so the engine's
    # connection to the first source counts the back-to-back files as well.
    own_total = sum(own_size for _, _, own_size, _ in own_files)
    by_engine.per_source = uploads_since(sources, by_engine.uploaded_before, size + own_total)
    by_engine.per_source[0] -= own_total
    getter = Daemon(children, work, GETTER_NICK)
    getter.join(hub)
    hub.online(GETTER_NICK)
    uploaded = [uploaded_bytes(source) for source in sources]
    by_client = Download("by-client", getter, hub, tth, size, sources[0].process.pid)
    by_client.run(source_file, options.timeout)
    client_per_source = uploads_since(sources, uploaded, size)
    single_name, single_tth, single_size, single_file = own_files[0]
    single_by_client = Download("single-by-client", getter, hub, single_tth, single_size, sources[0].process.pid)
    single_by_client.run(single_file, options.timeout)
    if ncdc:
        ncdc_by_client = Download("ncdc-by-client", getter, hub, ncdc_tth, size, ncdc.process.pid)
        ncdc_by_client.run(ncdc_file, options.timeout)
    children.stop(getter.process)

    report(options, size, by_engine, by_client, client_per_source)
    report_one_source(back_to_back, single_by_client)
    if ncdc:
        report_ncdc_source(from_ncdc, ncdc_by_client)
    return 0


def report_ncdc_source(by_engine, by_client):
    ratio = by_engine.throughput() / by_client.throughput()
    print("  one source, ncdc (%s, %d MiB, only %s has it):" % (NCDC_NAME, by_engine.size // MIB, NCDC_NICK))
    print("  %-24s %10.1f MiB/s %8.2f s %8.2f CPU s per GiB" % (
        "engine (talvorn_host)", by_engine.throughput(), by_engine.transfer_seconds,
        by_engine.cpu * GIB / by_engine.size))
    print("  %-24s %10.1f MiB/s %8.2f s %8.2f CPU s per GiB" % (
        "eiskaltdcpp-daemon", by_client.throughput(), by_client.transfer_seconds,
        by_client.per_gib(by_client.getter_cpu)))
    print("  ratio engine/client, ncdc as source %.2f (goal >= 1.0); connection requests to %s: %d"
          % (ratio, NCDC_NICK, by_engine.requests))


def report_one_source(back_to_back, by_client):
    ratio = back_to_back.throughput() / by_client.throughput()
    print("  one source (%s, %d MiB, only %s has it):" % (SINGLE_NAME, back_to_back.first_size // MIB, SOURCE_NICKS[0]))
    print("  %-24s %10.1f MiB/s %8.2f s" % ("engine (talvorn_host)", back_to_back.throughput(),
                                            back_to_back.first_seconds))
    print("  %-24s %10.1f MiB/s %8.2f s" % ("eiskaltdcpp-daemon", by_client.throughput(),
                                            by_client.transfer_seconds))
    print("  ratio engine/client, one source %.2f (goal >= 1.0)" % ratio)
    print("  second file of the same source, queued with the first: first byte %.3f s after the first "
          "ended (goal: one scheduler pass)%s" % (back_to_back.gap, "" if back_to_back.second_known_before_end
                                                  else "; its source was found only after the first ended"))
    print("  third file, queued after the second ended: done %.2f s after queueing; new connection requests "
          "to %s while the three downloaded: %d" % (back_to_back.third_seconds, SOURCE_NICKS[0], back_to_back.requests))
    print("  (the engine keeps one connection per user: the one opened for the first download serves the next)")


def report(options, size, by_engine, by_client, client_per_source):
    ratio = by_engine.throughput() / by_client.throughput()
    print("download_real_sources_bench: %d MiB file, loopback, two eiskaltdcpp-daemon sources, "
          "byte-equal checked" % options.size_mib)
    print("  %-24s %10s %10s %10s %12s %24s" % ("downloader", "", "transfer", "queued->", "CPU", "MiB from each source"))
    print("  %-24s %10s %10s %10s %12s %24s" % ("", "MiB/s", "s", "done s", "s per GiB", ""))
    rows = (("engine (talvorn_host)", by_engine, by_engine.cpu, by_engine.per_source),
            ("eiskaltdcpp-daemon", by_client, by_client.getter_cpu, client_per_source))
    for name, run, cpu, per_source in rows:
        print("  %-24s %10.1f %10.2f %10.2f %12.2f %24s"
              % (name, run.throughput(), run.transfer_seconds, run.total_seconds, cpu * GIB / size,
                 " / ".join("%.1f" % (part / MIB) for part in per_source)))
    print("  (transfer: first byte to finished file; queued->done: from the magnet to the finished file)")
    print("  ratio engine/client %.2f (goal >= 1.0)" % ratio)


def main():
    logs = ["engine.err", GETTER_NICK + "/daemon.out"] + [nick + "/daemon.out" for nick in SOURCE_NICKS] + \
        [NCDC_NICK + "/" + name for name in ("logs/main.log", "logs/#hub.log", "stderr.log")]
    parser = option_parser(__doc__)
    parser.add_argument("--ncdc", action="store_true", help="also measure a one-source download from ncdc")
    options = parse_options(parser)
    if options.ncdc and not os.access(NCDC, os.X_OK):
        sys.exit("download_real_sources_bench: %s not found" % NCDC)
    return run_benchmark("download_real_sources_bench", __file__, NAMESPACE_MARK,
                         ("unshare", "ip", "rhash", "cmp"), options, measure, logs)


if __name__ == "__main__":
    sys.exit(main())
