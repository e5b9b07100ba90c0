#!/usr/bin/python3
"""Loopback download of one large file from two real Direct Connect clients
(eiskaltdcpp-daemon) that share it, once by the engine and once by a third
instance of the same client, in the same run. Goal: the engine downloads at
least as fast as the client does (ratio engine/client >= 1.0). The engine's
CPU seconds per GiB downloaded are reported, the client's for comparison.

    bench/download_real_sources_bench.py [size in MiB, default 1024] [--timeout SECONDS]

Runs in a network namespace of its own (unshare -n, loopback only), so it
needs root. Everything listens on 127.0.0.1. The engine runs in the host
program: TALVORN_HOST names it, default build/tests/host/talvorn_host.

Both sources share the same file on disk and hash it before any timing
starts. The engine leaves the hub before the client downloader joins it, so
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

# Importing the sibling script must leave no cache files in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The hub, the host program, the client over JSON-RPC and the client's timed
# download come from the upload benchmark.
from dc_upload_bench import (ENGINE_NICK, GIB, MIB, SETUP_SECONDS, BenchError, Daemon,  # noqa: E402
                             Download, Engine, Hub, cpu_seconds, make_file, option_parser, parse_options,
                             run_benchmark, tiger_tree_hash, wait_until)

NAMESPACE_MARK = "DOWNLOAD_REAL_SOURCES_BENCH_IN_NAMESPACE"
SOURCE_NICKS = ("source1", "source2")
GETTER_NICK = "getter"
FILE_NAME = "download.bin"


def uploaded_bytes(daemon):
    return int(daemon.call("show.ratio").get("up_bytes", 0))


class EngineDownload:
    """The engine's timed download of the file through its API."""

    def __init__(self, engine, target, sources, tth, size):
        self.engine = engine
        self.target = target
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
                                       % (self.tth, FILE_NAME, self.size))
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

    # Both sources share the same file on disk (the same page cache).
    sources = [Daemon(children, work, nick, share_dir=source_share) for nick in SOURCE_NICKS]
    for source in sources:
        source.wait_hashed()
        source.join(hub)
    for nick in SOURCE_NICKS:
        hub.online(nick)

    engine = Engine(children, options.host, work, hub)
    hub.online(ENGINE_NICK)
    by_engine = EngineDownload(engine, os.path.join(work, "engine-incoming", FILE_NAME), sources, tth, size)
    by_engine.run(source_file, options.timeout)

    # The engine shares the finished file; it leaves the hub before the
    # client joins, so the client finds the two sources only.
    children.stop(engine.process)
    by_engine.per_source = uploads_since(sources, by_engine.uploaded_before, size)
    getter = Daemon(children, work, GETTER_NICK)
    getter.join(hub)
    hub.online(GETTER_NICK)
    uploaded = [uploaded_bytes(source) for source in sources]
    by_client = Download("by-client", getter, hub, tth, size, sources[0].process.pid)
    by_client.run(source_file, options.timeout)
    children.stop(getter.process)
    client_per_source = uploads_since(sources, uploaded, size)

    report(options, size, by_engine, by_client, client_per_source)
    return 0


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
    logs = ["engine.err", GETTER_NICK + "/daemon.out"] + [nick + "/daemon.out" for nick in SOURCE_NICKS]
    return run_benchmark("download_real_sources_bench", __file__, NAMESPACE_MARK,
                         ("unshare", "ip", "rhash", "cmp"), parse_options(option_parser(__doc__)),
                         measure, logs)


if __name__ == "__main__":
    sys.exit(main())
