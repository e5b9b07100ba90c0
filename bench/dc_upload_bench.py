#!/usr/bin/python3
"""Loopback upload of one large shared file to real Direct Connect clients
(eiskaltdcpp-daemon), from the engine and from another instance of the same
client, timed the same way side by side in one run: pairs of runs, the
order of the two sources swapped from pair to pair, so that a disk or a
machine that drifts favours neither. Goal: the engine uploads at least as
fast as the client does (ratio engine/client >= 1.0). For each figure the
median, the minimum and the maximum over the pairs are printed; the
uploader's CPU seconds per GiB sent among them.

Two downloaders (two more eiskaltdcpp-daemon instances) fetch the file at
the same time from each source, so that one downloader's own CPU does not
set the pace. Each run is timed from the requests (both magnets, one after
the other) to both final files complete on disk; their bytes are compared
with the source after the clock has stopped. The busiest thread of each
downloader is shown as a share of one core over the run; near 100 % it,
not the source, was the limit. A raw packet socket on the loopback gives
for both sources the time to the first $ADCGET a downloader sent and to
the first $ADCSND of the file the source answered.

    bench/dc_upload_bench.py [size in MiB, default 1024] [--pairs N, default 5] [--timeout SECONDS]

Runs in a network namespace of its own (unshare -n, loopback only), so it
needs root. Everything listens on 127.0.0.1. The engine runs in the host
program: TALVORN_HOST names it, default build/tests/host/talvorn_host.

Only the measured source is on the hub during each run: every run starts
a fresh source (a home and folders of its own), which shares and hashes
the file before the clock starts, and fresh downloaders, and stops them
all afterwards. Both sources share the same file on disk (the same page
cache).
"""

import os
import sys
import time

# Importing the shared modules must leave no cache files in the tree.
sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
# The file's name is the one bench_support's ClientDownload saves under.
from bench_support import (FILE_NAME, ClientDownload, TimedDownloads, add_pairs_option, make_file,  # noqa: E402
                           option_parser, pair_orders, parse_options, print_figure, ratios, run_benchmark, spread)
from child_processes import CLOCK_TICKS  # noqa: E402
from loopback_dc_peers import ENGINE_NICK, GIB, MIB, Daemon, Engine, Hub, tiger_tree_hash  # noqa: E402
from transfer_capture import TransferCapture  # noqa: E402

NAMESPACE_MARK = "DC_UPLOAD_BENCH_IN_NAMESPACE"
CLIENT_SOURCE_NICK = "clientsrc"
GETTER_NICKS = ("getter1", "getter2")
SIDES = (("engine", "engine (talvorn_host)"), ("client", "eiskaltdcpp-daemon"))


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


def start_source(side, options, children, folder, hub, source_file, size):
    """A fresh source of the side, its share hashed, on the hub: (its
    process, seconds it took to share and hash the file)."""
    started = time.monotonic()
    if side == "engine":
        source = Engine(children, options.host, folder, hub)
        source.share(FILE_NAME, source_file, size)
        nick = ENGINE_NICK
    else:
        source = Daemon(children, folder, CLIENT_SOURCE_NICK, share_dir=os.path.dirname(source_file) + "/")
        source.wait_hashed()
        source.join(hub)
        nick = CLIENT_SOURCE_NICK
    hashed = time.monotonic() - started
    hub.online(nick)
    return source, hashed


def start_getters(children, folder, hub):
    getters = [Daemon(children, folder, nick) for nick in GETTER_NICKS]
    for getter, nick in zip(getters, GETTER_NICKS):
        getter.join(hub)
        hub.online(nick)
    return getters


class Upload:
    """One run: both getters download the file from the one source on the
    hub at the same time. The source and the getters are fresh processes:
    a client that lost its connection to a user waits a minute before it
    connects to that nick again, even to a new process."""

    def __init__(self, side, size):
        self.side = side
        self.size = size

    def run(self, options, children, folder, hub, source_file, tth, capture):
        source, self.hash_seconds = start_source(self.side, options, children, folder, hub, source_file,
                                                 self.size)
        getters = start_getters(children, folder, hub)
        downloads = [ClientDownload(nick, getter, hub, tth, self.size) for nick, getter in zip(GETTER_NICKS, getters)]
        pids = {"source": source.process.pid}
        pids.update((download.label, download.pid) for download in downloads)
        self.timed = TimedDownloads(downloads, pids, capture, probes=False)
        threads_before = [thread_cpu(getter.process.pid) for getter in getters]
        self.timed.run(options.timeout)
        self.busiest = []
        for getter, before in zip(getters, threads_before):
            after = thread_cpu(getter.process.pid)
            # Nearly all of it is spent moving the bytes.
            self.busiest.append(max(after[task] - before.get(task, 0) for task in after) / self.seconds())
        last = max(downloads, key=lambda download: self.timed.watch.seconds[download.label])
        self.source_cpu = self.timed.watch.cpu[last.label]["source"]
        for download in downloads:
            download.finish(source_file)
        for process in [source] + getters:
            children.stop(process.process)

    def seconds(self):
        return self.timed.seconds()

    def throughput(self):
        return len(GETTER_NICKS) * self.size / MIB / self.seconds()

    def cpu_per_gib(self):
        return self.source_cpu * GIB / (len(GETTER_NICKS) * self.size)


def measure(options, work, children):
    size = options.size_mib * MIB
    hub = Hub(children, work)
    capture = TransferCapture().start()

    source_share = os.path.join(work, "source-share") + "/"
    os.makedirs(source_share)
    source_file = source_share + FILE_NAME
    make_file(source_file, size)
    tth = tiger_tree_hash(source_file)

    runs = {side: [] for side, _ in SIDES}
    for pair, order in pair_orders(options.pairs, [side for side, _ in SIDES]):
        for side in order:
            folder = os.path.join(work, "%s-%d" % (side, pair))
            os.makedirs(folder)
            upload = Upload(side, size)
            upload.run(options, children, folder, hub, source_file, tth, capture)
            runs[side].append(upload)
        print("  pair %d: from the engine %.2f s, from the client %.2f s, requests -> both complete (%s first)"
              % (pair + 1, runs["engine"][-1].seconds(), runs["client"][-1].seconds(), order[0]), flush=True)
    capture.stop()
    report(options, runs)
    return 0


def report(options, runs):
    def each(figure):
        return {side: [figure(run) for run in runs[side]] for side, _ in SIDES}
    print("dc_upload_bench: %d MiB file, loopback, two downloaders at once per source, %d pairs, sources in turn, "
          "each run timed from the requests to both final files complete on disk, byte-equal checked"
          % (options.size_mib, options.pairs))
    print("  (each figure: median, min and max over the pairs)")
    print_figure("requests -> both files complete, s", each(Upload.seconds), SIDES)
    print_figure("MiB/s, both files", each(Upload.throughput), SIDES, "%.1f")
    print_figure("requests -> first $ADCGET (loopback capture), s", each(lambda run: run.timed.first_get), SIDES,
                 "%.3f")
    print_figure("requests -> first $ADCSND of the file, the first data (loopback capture), s",
                 each(lambda run: run.timed.first_data), SIDES, "%.3f")
    print_figure("source CPU s per GiB sent, requests -> both complete", each(Upload.cpu_per_gib), SIDES)
    busiest = each(lambda run: 100 * max(run.busiest))
    print_figure("busiest getter thread, % of a core over the run", busiest, SIDES, "%.0f")
    print("    ratio engine/client, requests -> both complete: %s (goal >= 1.0)"
          % spread(ratios(each(Upload.seconds)["client"], each(Upload.seconds)["engine"])))
    if max(max(values) for values in busiest.values()) >= 90:
        print("    a downloader's thread was busy >= 90 % of a core: it may have set the pace")
    print_figure("the source's share and hash of the file before each run, s",
                 each(lambda run: run.hash_seconds), SIDES)


def main():
    def logs(work):
        runs = sorted(name for name in os.listdir(work) if name.startswith(("engine-", "client-")))
        return [runs[-1] + "/" + name for name in ["engine.err", CLIENT_SOURCE_NICK + "/daemon.out"] +
                [nick + "/daemon.out" for nick in GETTER_NICKS]] if runs else []
    parser = option_parser(__doc__)
    add_pairs_option(parser)
    return run_benchmark("dc_upload_bench", __file__, NAMESPACE_MARK, ("unshare", "ip", "rhash", "cmp"),
                         parse_options(parser), measure, logs)


if __name__ == "__main__":
    sys.exit(main())
