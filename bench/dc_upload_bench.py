#!/usr/bin/python3
"""Loopback upload of one large shared file to a real Direct Connect client
(eiskaltdcpp-daemon), once from the engine and once from a second instance of
the same client, in the same run. Goal: the engine uploads at least as fast
as the client does (ratio engine/client >= 1.0). The uploader's CPU seconds
per GiB are reported for both.

    bench/dc_upload_bench.py [size in MiB, default 1024] [--timeout SECONDS]

Runs in a network namespace of its own (unshare -n, loopback only), so it
needs root. Everything listens on 127.0.0.1. The engine runs in the host
program: TALVORN_HOST names it, default build/tests/host/talvorn_host.

Only the intended source is on the hub during each download: the client
source joins the hub only after the engine has left it. Each run is timed
from the first byte (the downloader's temporary file appearing) to the
finished file; the time from queueing (magnet) to the finished file is
printed too. Both downloads are checked byte for byte against the source.
"""

import os
import sys
import time

# Importing the shared modules must leave no cache files in the tree.
sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
# The file's name is the one bench_support's Download saves under.
from bench_support import FILE_NAME, Download, make_file, option_parser, parse_options, run_benchmark  # noqa: E402
from loopback_dc_peers import ENGINE_NICK, MIB, Daemon, Engine, Hub, tiger_tree_hash  # noqa: E402

NAMESPACE_MARK = "DC_UPLOAD_BENCH_IN_NAMESPACE"
CLIENT_SOURCE_NICK = "clientsrc"
GETTER_NICK = "getter"


def measure(options, work, children):
    size = options.size_mib * MIB
    hub = Hub(children, work)

    source_share = os.path.join(work, "source-share") + "/"
    os.makedirs(source_share)
    source_file = source_share + FILE_NAME
    make_file(source_file, size)
    tth = tiger_tree_hash(source_file)

    getter = Daemon(children, work, GETTER_NICK)
    getter.join(hub)
    hub.online(GETTER_NICK)

    # Both sources share the same file on disk (the same page cache); each
    # hashes it before any timing starts.
    engine = Engine(children, options.host, work, hub)
    hash_started = time.monotonic()
    engine.share(FILE_NAME, source_file, size)
    engine_hash_seconds = time.monotonic() - hash_started
    client_source = Daemon(children, work, CLIENT_SOURCE_NICK, share_dir=source_share)
    client_source.wait_hashed()
    hub.online(ENGINE_NICK)

    from_engine = Download("from-engine", getter, hub, tth, size, engine.process.pid)
    from_engine.run(source_file, options.timeout)

    # The engine leaves the hub before the client source joins it, so the
    # getter can only find the client source.
    children.stop(engine.process)
    client_source.join(hub)
    hub.online(CLIENT_SOURCE_NICK)
    from_client = Download("from-client", getter, hub, tth, size, client_source.process.pid)
    from_client.run(source_file, options.timeout)

    report(options, size, engine_hash_seconds, from_engine, from_client)
    return 0


def report(options, size, engine_hash_seconds, from_engine, from_client):
    ratio = from_engine.throughput() / from_client.throughput()
    print("dc_upload_bench: %d MiB file, loopback, one download per source, byte-equal checked"
          % options.size_mib)
    print("  %-22s %10s %10s %10s %14s %14s" % ("source", "", "transfer", "queued->", "source CPU",
                                                  "getter CPU"))
    print("  %-22s %10s %10s %10s %14s %14s" % ("", "MiB/s", "s", "done s", "s per GiB", "s per GiB"))
    for name, run in (("engine (talvorn_host)", from_engine), ("eiskaltdcpp-daemon", from_client)):
        print("  %-22s %10.1f %10.2f %10.2f %14.2f %14.2f"
              % (name, run.throughput(), run.transfer_seconds, run.total_seconds,
                 run.per_gib(run.source_cpu), run.per_gib(run.getter_cpu)))
    print("  (transfer: first byte to finished file; queued->done: from the magnet to the finished file)")
    print("  ratio engine/client %.2f (goal >= 1.0)" % ratio)
    print("  engine share+hash of the file: %.2f s" % engine_hash_seconds)


def main():
    logs = ("engine.err", GETTER_NICK + "/daemon.out", CLIENT_SOURCE_NICK + "/daemon.out")
    return run_benchmark("dc_upload_bench", __file__, NAMESPACE_MARK, ("unshare", "ip", "rhash", "cmp"),
                         parse_options(option_parser(__doc__)), measure, logs)


if __name__ == "__main__":
    sys.exit(main())
