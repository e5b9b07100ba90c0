"""What the benchmarks in bench/ share beyond the test world of
tests/support: their options, the run in a network namespace of its own
with a temporary folder, files of random bytes to share, the client as a
source on the hub, the client's timed download of a shared file, and a
timed read of the engine's "/play" stream.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# Importing the shared modules must leave no cache files in the tree.
sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from child_processes import BenchError, Children, cpu_seconds, wait_until  # noqa: E402
from loopback_dc_peers import DAEMON, GIB, MIB, PYTHON, SETUP_SECONDS, Daemon, tiger_tree_hash  # noqa: E402

# The name the getter saves a download under (the magnet's dn): the upload
# benchmark's, which the other benchmarks' client downloads keep.
FILE_NAME = "upload.bin"


class Download:
    """One timed download of the shared file by the getter from one source."""

    def __init__(self, label, getter, hub, tth, size, source_pid):
        self.label = label
        self.getter = getter
        self.hub = hub
        self.tth = tth
        self.size = size
        self.source_pid = source_pid

    def run(self, source_file, seconds):
        directory = os.path.join(self.getter.downloads, self.label) + "/"
        os.makedirs(directory)
        target = directory + FILE_NAME
        magnet = "magnet:?xt=urn:tree:tiger:%s&xl=%d&dn=%s" % (self.tth, self.size, FILE_NAME)

        source_cpu = cpu_seconds(self.source_pid)
        getter_cpu = cpu_seconds(self.getter.process.pid)
        queued = time.monotonic()
        self.getter.call("magnet.add", {"magnet": magnet, "directory": directory})
        first_byte = None
        next_search = queued
        deadline = queued + seconds
        while True:
            now = time.monotonic()
            if first_byte is None:
                if os.listdir(self.getter.incomplete):
                    first_byte = now
                elif now >= next_search:
                    # The search's answer is what makes the source known to
                    # the queued item.
                    self.getter.search_tth(self.hub, self.tth)
                    next_search = now + 2
            if os.path.exists(target) and os.path.getsize(target) == self.size:
                break
            if now >= deadline:
                raise BenchError("%s: download not finished in %d s (queue: %s)"
                                 % (self.label, seconds, self.getter.try_call("queue.list")))
            time.sleep(0.01)
        done = time.monotonic()
        self.done_at = done
        self.source_cpu = cpu_seconds(self.source_pid) - source_cpu
        self.getter_cpu = cpu_seconds(self.getter.process.pid) - getter_cpu
        self.total_seconds = done - queued
        self.transfer_seconds = done - (first_byte if first_byte is not None else queued)
        if subprocess.run(["cmp", "-s", source_file, target]).returncode != 0:
            raise BenchError("%s: the downloaded file differs from the shared one" % self.label)
        os.remove(target)
        # The finished item leaves the queue; waiting for it keeps the next
        # run from starting against the same queue entry.
        wait_until(lambda: not os.listdir(self.getter.incomplete), SETUP_SECONDS,
                   "the getter's temporary file to go")

    def throughput(self):
        return self.size / MIB / self.transfer_seconds

    def per_gib(self, cpu):
        return cpu * GIB / self.size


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
