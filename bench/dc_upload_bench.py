#!/usr/bin/python3
"""Loopback upload of one large shared file to real Direct Connect clients
(eiskaltdcpp-daemon), once from the engine and once from another instance
of the same client, in the same run. Goal: the engine uploads at least as
fast as the client does (ratio engine/client >= 1.0). The uploader's CPU
seconds per GiB are reported for both.

Two downloaders (two more eiskaltdcpp-daemon instances) fetch the file at
the same time from each source, so that one downloader's own CPU does not
set the pace: the figure is what the source delivered to both, from the
first byte either got to the last byte both had. The busiest thread of
each downloader is shown as a share of one core over the transfer; near
100 % it, not the source, was the limit.

    bench/dc_upload_bench.py [size in MiB, default 1024] [--timeout SECONDS]

Runs in a network namespace of its own (unshare -n, loopback only), so it
needs root. Everything listens on 127.0.0.1. The engine runs in the host
program: TALVORN_HOST names it, default build/tests/host/talvorn_host.

Only the intended source is on the hub during each download: the client
source joins the hub only after the engine has left it. Each download is
timed from the first byte (the downloader's temporary file appearing) to
the finished file; the time from queueing (magnet) to the finished file is
printed too. Every download is checked byte for byte against the source.
"""

import os
import sys
import threading
import time

# Importing the shared modules must leave no cache files in the tree.
sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
# The file's name is the one bench_support's Download saves under.
from bench_support import FILE_NAME, Download, make_file, option_parser, parse_options, run_benchmark  # noqa: E402
from child_processes import CLOCK_TICKS, BenchError, cpu_seconds  # noqa: E402
from loopback_dc_peers import ENGINE_NICK, GIB, MIB, Daemon, Engine, Hub, tiger_tree_hash  # noqa: E402

NAMESPACE_MARK = "DC_UPLOAD_BENCH_IN_NAMESPACE"
CLIENT_SOURCE_NICK = "clientsrc"
GETTER_NICKS = ("getter1", "getter2")


def thread_cpu(pid):
    """CPU seconds of each thread of a process, by thread id."""
    seconds = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        seconds[task] = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    return seconds


class Together:
    """Both getters download the file from the one source on the hub at the
    same time."""

    def __init__(self, label, getters, hub, tth, size, source_pid):
        self.runs = [Download("%s-%d" % (label, index), getter, hub, tth, size, source_pid)
                     for index, getter in enumerate(getters)]
        self.getters = getters
        self.source_pid = source_pid
        self.size = size

    def run(self, source_file, seconds):
        errors = []

        def download(run):
            try:
                run.run(source_file, seconds)
            except BenchError as error:
                errors.append(error)
        threads_before = [thread_cpu(getter.process.pid) for getter in self.getters]
        source_cpu = cpu_seconds(self.source_pid)
        threads = [threading.Thread(target=download, args=(run,)) for run in self.runs]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        if errors:
            raise errors[0]
        self.source_cpu = cpu_seconds(self.source_pid) - source_cpu
        # Each run's first byte and end, in the same clock.
        first = min(run.done_at - run.transfer_seconds for run in self.runs)
        last = max(run.done_at for run in self.runs)
        self.transfer_seconds = last - first
        self.busiest = []
        for getter, before in zip(self.getters, threads_before):
            after = thread_cpu(getter.process.pid)
            # Nearly all of it is spent moving the bytes.
            self.busiest.append(max(after[task] - before.get(task, 0) for task in after) / self.transfer_seconds)

    def throughput(self):
        return len(self.runs) * self.size / MIB / self.transfer_seconds


def measure(options, work, children):
    size = options.size_mib * MIB
    hub = Hub(children, work)

    source_share = os.path.join(work, "source-share") + "/"
    os.makedirs(source_share)
    source_file = source_share + FILE_NAME
    make_file(source_file, size)
    tth = tiger_tree_hash(source_file)

    getters = [Daemon(children, work, nick) for nick in GETTER_NICKS]
    for getter, nick in zip(getters, GETTER_NICKS):
        getter.join(hub)
        hub.online(nick)

    # Both sources share the same file on disk (the same page cache); each
    # hashes it before any timing starts.
    engine = Engine(children, options.host, work, hub)
    hash_started = time.monotonic()
    engine.share(FILE_NAME, source_file, size)
    engine_hash_seconds = time.monotonic() - hash_started
    client_source = Daemon(children, work, CLIENT_SOURCE_NICK, share_dir=source_share)
    client_source.wait_hashed()
    hub.online(ENGINE_NICK)

    from_engine = Together("from-engine", getters, hub, tth, size, engine.process.pid)
    from_engine.run(source_file, options.timeout)

    # The engine leaves the hub before the client source joins it, so the
    # getters can only find the client source.
    children.stop(engine.process)
    client_source.join(hub)
    hub.online(CLIENT_SOURCE_NICK)
    from_client = Together("from-client", getters, hub, tth, size, client_source.process.pid)
    from_client.run(source_file, options.timeout)

    report(options, engine_hash_seconds, from_engine, from_client)
    return 0


def report(options, engine_hash_seconds, from_engine, from_client):
    ratio = from_engine.throughput() / from_client.throughput()
    print("dc_upload_bench: %d MiB file, loopback, two downloaders at once per source, byte-equal checked"
          % options.size_mib)
    print("  %-22s %10s %10s %14s %24s" % ("source", "", "transfer", "source CPU", "busiest getter thread"))
    print("  %-22s %10s %10s %14s %24s" % ("", "MiB/s", "s", "s per GiB", "% of a core, each"))
    for name, run in (("engine (talvorn_host)", from_engine), ("eiskaltdcpp-daemon", from_client)):
        print("  %-22s %10.1f %10.2f %14.2f %24s"
              % (name, run.throughput(), run.transfer_seconds, run.source_cpu * GIB / (2 * run.size),
                 " / ".join("%.0f" % (100 * share) for share in run.busiest)))
    print("  (transfer: first byte of either download to the end of both; MiB/s counts both files)")
    print("  ratio engine/client %.2f (goal >= 1.0)" % ratio)
    saturated = max(from_engine.busiest + from_client.busiest) >= 0.9
    if saturated:
        print("  a downloader's thread was busy >= 90 %% of a core: it may have set the pace")
    print("  engine share+hash of the file: %.2f s" % engine_hash_seconds)


def main():
    logs = ("engine.err", CLIENT_SOURCE_NICK + "/daemon.out") + tuple(nick + "/daemon.out" for nick in GETTER_NICKS)
    return run_benchmark("dc_upload_bench", __file__, NAMESPACE_MARK, ("unshare", "ip", "rhash", "cmp"),
                         parse_options(option_parser(__doc__)), measure, logs)


if __name__ == "__main__":
    sys.exit(main())
