"""What the benchmarks in bench/ share beyond the test world of
tests/support: their options, the run in a network namespace of its own
with a temporary folder, files of random bytes to share, the client as a
source on the hub, a timed read of the engine's "/play" stream, and how
both sides of a comparison are timed alike: pairs of runs in alternating
order, downloads timed from the request to the final file complete on
disk with the CPU of each process to each moment, the answer-time probe
that runs beside either side, and median, min and max of each figure.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

# Importing the shared modules must leave no cache files in the tree.
sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from child_processes import BenchError, Children, cpu_seconds, wait_until  # noqa: E402
from loopback_dc_peers import DAEMON, MIB, PYTHON, SETUP_SECONDS, Daemon, tiger_tree_hash  # noqa: E402

# The name the getter saves a download under (the magnet's dn): the upload
# benchmark's, which the other benchmarks' client downloads keep.
FILE_NAME = "upload.bin"
# How often a probe asks a downloader (the page polls the engine's
# "/status" about this often at its busiest), and for how long before each
# download, which shows what the machine alone adds to an answer's time.
PROBE_INTERVAL = 0.02
IDLE_PROBE_SECONDS = 2
# How often the client searches for sources until its download starts.
SEARCH_INTERVAL = 2


class Stopwatch:
    """Times one run from its request: named moments in seconds after it, and
    the CPU seconds (utime + stime from /proc) each watched process spent
    from the request to each moment."""

    def __init__(self, pids):
        self.pids = dict(pids)  # {name: pid}
        self.seconds = {}
        self.cpu = {}  # {moment: {name: CPU seconds}}

    def start(self):
        self.cpu_at_start = {name: cpu_seconds(pid) for name, pid in self.pids.items()}
        self.started = time.monotonic()

    def mark(self, moment):
        self.seconds[moment] = time.monotonic() - self.started
        self.cpu[moment] = {name: cpu_seconds(pid) - self.cpu_at_start[name] for name, pid in self.pids.items()}

    def since_start(self, at):
        """A monotonic time as seconds after the request, or None."""
        return None if at is None else at - self.started


class AnswerProbe:
    """answer_probe.py, a process of its own, asking a downloader's cheap
    request (probe_request: port, method, target, body and what a good
    answer's body holds) every 20 ms on a new connection from start() to
    stop(); then latencies (seconds, one per good answer) and failures.
    start() returns once the probe has made its first, uncounted ask."""

    def __init__(self, request):
        port, method, target, body, expect = request
        self.command = [PYTHON, os.path.join(os.path.dirname(os.path.abspath(__file__)), "answer_probe.py"),
                        str(port), method, target, body, expect]
        self.process = None
        self.latencies = []
        self.failures = 0

    def start(self):
        self.process = subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if self.process.stdout.readline() != b"ready\n":
            raise BenchError("the answer probe did not start")

    def stop(self):
        try:
            out, _ = self.process.communicate(b"", timeout=SETUP_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise BenchError("the answer probe did not report")
        report = json.loads(out)
        self.latencies, self.failures = report["latencies"], report["failures"]


def complete_on_disk(path, size):
    """Whether the final file is there with its full size."""
    try:
        return os.stat(path).st_size == size
    except FileNotFoundError:
        return False


class TimedDownloads:
    """Downloads asked for at once and timed alike, whoever downloads: the
    clock starts before the first request and each download's moment (its
    label) is when its final file stands complete on disk. Each download
    has label, target, size, pid, request(), waiting() (called between
    looks at the disk), state() (for a download that did not finish) and
    probe_request() (the cheap request the probe repeats, see AnswerProbe). With probes, each
    downloader is asked every PROBE_INTERVAL s during the run and for
    IDLE_PROBE_SECONDS before it; a capture, if given, tells when the first
    $ADCGET and the first $ADCSND of the file crossed the loopback."""

    def __init__(self, downloads, watched_pids, capture=None, probes=True):
        self.downloads = downloads
        self.watch = Stopwatch(watched_pids)
        self.capture = capture
        self.probes = probes

    def start_probes(self):
        probes = [AnswerProbe(download.probe_request()) for download in self.downloads] if self.probes else []
        for probe in probes:
            probe.start()
        return probes

    def stop_probes(self, probes):
        """Each downloader's answer times, by label."""
        for probe in probes:
            probe.stop()
        self.probe_failures = sum(probe.failures for probe in probes)
        return {download.label: probe.latencies for download, probe in zip(self.downloads, probes)}

    def run(self, seconds):
        idle = self.start_probes()
        if idle:
            time.sleep(IDLE_PROBE_SECONDS)
        self.idle_latencies = self.stop_probes(idle)
        probes = self.start_probes()
        try:
            self.watch.start()
            for download in self.downloads:
                download.request()
            self.wait_complete(seconds)
        finally:
            self.latencies = self.stop_probes(probes)
        if self.capture:
            until = self.watch.started + self.seconds()
            self.first_get = self.watch.since_start(self.capture.first("$ADCGET", self.watch.started, until))
            self.first_data = self.watch.since_start(self.capture.first("$ADCSND file", self.watch.started, until))

    def wait_complete(self, seconds):
        deadline = self.watch.started + seconds
        pending = list(self.downloads)
        while pending:
            for download in list(pending):
                if complete_on_disk(download.target, download.size):
                    self.watch.mark(download.label)
                    pending.remove(download)
            for download in pending:
                download.waiting()
            if pending and time.monotonic() >= deadline:
                raise BenchError("%s: download not finished in %d s (%s)" % (
                    pending[0].label, seconds, pending[0].state()))
            time.sleep(0.01)

    def seconds(self):
        """Request to the last final file complete on disk."""
        return max(self.watch.seconds[download.label] for download in self.downloads)


class ClientDownload:
    """The DC client's download of a shared file by magnet into a folder of
    its own (label), for TimedDownloads. The client learns its sources from
    a search's answers: it searches the hub every SEARCH_INTERVAL s until
    its temporary file appears."""

    def __init__(self, label, getter, hub, tth, size):
        self.label = label
        self.getter = getter
        self.hub = hub
        self.tth = tth
        self.size = size
        self.pid = getter.process.pid
        self.folder = os.path.join(getter.downloads, label) + "/"
        self.target = self.folder + FILE_NAME

    def request(self):
        os.makedirs(self.folder)
        self.getter.call("magnet.add", {"magnet": "magnet:?xt=urn:tree:tiger:%s&xl=%d&dn=%s" % (
            self.tth, self.size, FILE_NAME), "directory": self.folder})
        self.next_search = time.monotonic()
        self.started = False

    def waiting(self):
        if self.started:
            return
        if os.listdir(self.getter.incomplete):
            self.started = True
        elif time.monotonic() >= self.next_search:
            self.getter.search_tth(self.hub, self.tth)
            self.next_search = time.monotonic() + SEARCH_INTERVAL

    def probe_request(self):
        return (self.getter.rpc_port, "POST", "/",
                json.dumps({"jsonrpc": "2.0", "id": 1, "method": "show.version", "params": {}}), '"result"')

    def state(self):
        return "queue: %s" % self.getter.try_call("queue.list")

    def finish(self, source_file):
        """Checks the bytes (after the clock) and clears the way for the
        next run: the file goes, and the finished item must have left the
        queue, so the next run does not start against the same entry."""
        check_same_bytes(self.label, source_file, self.target)
        os.remove(self.target)
        wait_until(lambda: not os.listdir(self.getter.incomplete), SETUP_SECONDS,
                   "the getter's temporary file to go")


def check_same_bytes(label, source_file, target):
    if subprocess.run(["cmp", "-s", source_file, target]).returncode != 0:
        raise BenchError("%s: the downloaded file differs from the shared one" % label)


def pair_orders(pairs, sides):
    """(pair index, the sides in the order they run) for each pair: as given
    in even pairs, reversed in odd ones, so that a machine or a disk that
    drifts during the run favours no side."""
    for pair in range(pairs):
        yield pair, tuple(sides) if pair % 2 == 0 else tuple(reversed(sides))


def spread(values, form="%.2f"):
    """Median, min and max of the values that are there (None: not seen)."""
    present = [value for value in values if value is not None]
    if not present:
        return "n/a"
    text = ("median " + form + ", min " + form + ", max " + form) % (
        statistics.median(present), min(present), max(present))
    return text if len(present) == len(values) else "%s, %d of %d" % (text, len(present), len(values))


def print_figure(label, values, names, form="%.2f"):
    """One figure of each side, as median, min and max: values {side: [one
    per run]}, names [(side, what it is)] in the order to print."""
    print("    %s" % label)
    width = max(len(name) for _, name in names)
    for side, name in names:
        if side in values:
            print("      %-*s  %s" % (width, name, spread(values[side], form)))


def ratios(numerators, denominators):
    """Each pair's ratio, None where a side has no value."""
    return [a / b if a is not None and b else None for a, b in zip(numerators, denominators)]


def percentiles(latencies):
    """p50, p99 and max of answer times, in ms."""
    ordered = sorted(latencies)

    def at(fraction):
        return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] * 1000
    return at(0.5), at(0.99), ordered[-1] * 1000


def add_pairs_option(parser, default=5):
    parser.add_argument("--pairs", type=int, default=default,
                        help="pairs of runs, the order of the sides swapped from pair to pair (default %d)" % default)


def make_file(path, size):
    """A file of random bytes, written in pieces so that a GiB-sized one
    needs little memory; random so that nothing on the way can compress it."""
    chunk = 4 * MIB
    with open(path, "wb") as out:
        left = size
        while left > 0:
            out.write(os.urandom(min(chunk, left)))
            left -= chunk


def make_hashed_files(folder, names, size):
    """A file of random bytes of size for each name in the folder (made
    when missing); {name: its TTH}."""
    os.makedirs(folder, exist_ok=True)
    hashes = {}
    for name in names:
        path = os.path.join(folder, name)
        make_file(path, size)
        hashes[name] = tiger_tree_hash(path)
    return hashes


def start_client_source(children, work, hub, nick, share_dir):
    """The DC client sharing share_dir, once it has hashed it and is online
    on the hub."""
    source = Daemon(children, work, nick, share_dir=share_dir)
    source.wait_hashed()
    source.join(hub)
    hub.online(nick)
    return source


class PlayRead:
    """One "/play" GET over a socket of its own, as a player asks, read until
    `wanted` body bytes came, the stream ended or a read waited `seconds`.
    Records the status line and when (time.monotonic()) the GET went
    (started), the header came, the first body byte and the wanted bytes
    (done); what did not come stays None."""

    def __init__(self, label, engine, query, wanted, headers=""):
        self.label = label
        self.engine = engine
        self.wanted = wanted
        self.request = ("GET /play?%s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (query, headers)).encode()
        self.status_line = None
        self.header = self.first_byte = self.done = None
        self.timed_out = False

    def read(self, seconds):
        connection = socket.create_connection(("127.0.0.1", self.engine.port), SETUP_SECONDS)
        connection.settimeout(seconds)
        self.status_line = None
        self.header = self.first_byte = self.done = None
        self.timed_out = False
        self.body = bytearray()
        # The answer up to its header's end, and what came with it.
        self.head = b""
        try:
            self.started = time.monotonic()
            connection.sendall(self.request)
            while len(self.body) < self.wanted:
                chunk = connection.recv(1 << 20)
                now = time.monotonic()
                if not chunk:
                    break
                if self.header is None:
                    self.head += chunk
                    end = self.head.find(b"\r\n\r\n")
                    if end < 0:
                        continue
                    self.header = now
                    self.status_line = self.head.split(b"\r\n", 1)[0].decode(errors="replace")
                    chunk = self.head[end + 4:]
                if chunk and self.first_byte is None:
                    self.first_byte = now
                self.body += chunk
                if len(self.body) >= self.wanted:
                    self.done = now
        except socket.timeout:
            self.timed_out = True
        finally:
            connection.close()

    def status_code(self):
        return int(self.status_line.split(" ", 2)[1]) if self.status_line else None

    def ended_early(self):
        """The server closed the stream before the wanted bytes."""
        return not self.timed_out and len(self.body) < self.wanted

    def seconds(self, at):
        """Seconds from the GET to a recorded moment."""
        return at - self.started if at is not None else None

    def since_get(self, at):
        """A recorded moment as seconds after the GET, for a table."""
        return "%8.3f" % (at - self.started) if at is not None else "     n/a"

    def check_bytes(self, source_file, offset=0):
        """The wanted bytes read must be the source's from offset on."""
        with open(source_file, "rb") as source:
            source.seek(offset)
            expected = source.read(self.wanted)
        got = bytes(self.body[:self.wanted])
        if expected != got:
            at = next((i for i in range(min(len(got), len(expected))) if got[i] != expected[i]),
                      min(len(got), len(expected)))
            raise BenchError("%s: the streamed bytes differ from the source from byte %d on "
                             "(%d of %d read)" % (self.label, at, len(got), self.wanted))


def option_parser(doc):
    """The options every DC benchmark takes; a script may add its own."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("size_mib", nargs="?", type=int, default=1024, help="file size in MiB")
    parser.add_argument("--timeout", type=int, default=300, help="seconds allowed per download")
    parser.add_argument("--host", default=os.environ.get(
        "TALVORN_HOST", os.path.join(REPO, "build", "tests", "host", "talvorn_host")))
    return parser


def parse_options(parser):
    """The parsed options, with a positive size and the host program's path
    made absolute (the run goes on in another process)."""
    options = parser.parse_args()
    if options.size_mib <= 0:
        parser.error("the size must be positive")
    if getattr(options, "pairs", 1) < 1:
        parser.error("at least one pair")
    options.host = os.path.abspath(options.host)
    return options


def enter_namespace(name, script, namespace_mark, tools, programs):
    """Re-runs the script in a network namespace with only a loopback, once
    the tools it needs (on the PATH) and the programs (full paths) are there;
    namespace_mark in the environment tells the new run it is inside."""
    for tool in tools:
        if not shutil.which(tool):
            sys.exit("%s: %s not found" % (name, tool))
    for program in programs:
        if not os.access(program, os.X_OK):
            sys.exit("%s: %s not found" % (name, program))
    environment = dict(os.environ, **{namespace_mark: "1"})
    os.execvpe("unshare", ["unshare", "-n", "--", PYTHON, os.path.abspath(script)] + sys.argv[1:],
               environment)


def run_in_namespace(name, script, namespace_mark, tools, options, measure, logs, programs=(PYTHON,)):
    """Runs measure(options, work, children) in a network namespace of its own
    with a temporary folder; every child it starts is stopped afterwards. On a
    BenchError prints the tails of the logs and returns 1. logs: file names in
    the folder, or a function of the folder that lists them."""
    if os.environ.get(namespace_mark) != "1":
        enter_namespace(name, script, namespace_mark, tools, programs)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    # A signal ends the run through the finally clauses, so nothing stays
    # behind in the namespace and the temporary folder goes.
    def stop(signum, frame):
        raise SystemExit(128 + signum)
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)

    work = tempfile.mkdtemp(prefix=name + ".")
    children = Children()
    try:
        try:
            return measure(options, work, children)
        finally:
            children.stop_all()
    except BenchError as error:
        print("%s: %s" % (name, error), file=sys.stderr)
        print_log_tails(work, logs(work) if callable(logs) else logs)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


def print_log_tails(work, logs):
    """The end of each log in the folder that has something in it, so that a
    failed run shows what its children said."""
    for log in logs:
        path = os.path.join(work, log)
        if os.path.exists(path):
            with open(path, errors="replace") as text:
                tail = text.read()[-2000:]
            if tail.strip():
                print("--- %s\n%s" % (log, tail), file=sys.stderr)


def run_benchmark(name, script, namespace_mark, tools, options, measure, logs):
    """run_in_namespace for a DC benchmark, which needs the engine's host
    program (options.host), the DC client and the Python the hub runs in."""
    if not os.access(options.host, os.X_OK):
        sys.exit("%s: no host program at %s" % (name, options.host))
    return run_in_namespace(name, script, namespace_mark, tools, options, measure, logs,
                            programs=(DAEMON, PYTHON))
