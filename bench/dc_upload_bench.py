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

import argparse
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree
from urllib.parse import quote

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DAEMON = "/usr/bin/eiskaltdcpp-daemon"
PYTHON = "/usr/bin/python3"
HUB_SCRIPT = os.path.join(REPO, "tests", "nmdc_hub", "hub.py")
NAMESPACE_MARK = "DC_UPLOAD_BENCH_IN_NAMESPACE"

ENGINE_NICK = "enginesrc"
CLIENT_SOURCE_NICK = "clientsrc"
GETTER_NICK = "getter"
FILE_NAME = "upload.bin"
GIB = 1024 ** 3
MIB = 1024 ** 2
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# Bounds every wait that is not a download.
SETUP_SECONDS = 60


class BenchError(Exception):
    pass


def wait_until(condition, seconds, what, interval=0.05):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise BenchError("timed out after %d s waiting for %s" % (seconds, what))
        time.sleep(interval)


def cpu_seconds(pid):
    """User plus system CPU time of a process, all its threads."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def free_port(kind=None):
    sock = socket.socket(socket.AF_INET, kind or socket.SOCK_STREAM)
    try:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]
    finally:
        sock.close()


def read_lines(stream, count, seconds, what):
    """The first `count` lines a child prints, bounded in time."""
    lines = []
    pending = b""
    deadline = time.monotonic() + seconds
    fd = stream.fileno()
    while len(lines) < count:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise BenchError("%s printed no address in %d s" % (what, seconds))
        chunk = os.read(fd, 4096)
        if not chunk:
            raise BenchError("%s ended before printing its address" % what)
        pending += chunk
        while b"\n" in pending and len(lines) < count:
            line, pending = pending.split(b"\n", 1)
            lines.append(line.decode())
    return lines


class Children:
    """Every process the benchmark starts; all are ended on the way out."""

    def __init__(self):
        self.processes = []

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, **kwargs)
        self.processes.append(process)
        return process

    def stop(self, process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(10)

    def stop_all(self):
        for process in reversed(self.processes):
            self.stop(process)


class Hub:
    def __init__(self, children, work):
        self.process = children.start(
            [PYTHON, HUB_SCRIPT, "--max-lifetime", "7200"],
            stdout=subprocess.PIPE, stderr=open(os.path.join(work, "hub.err"), "wb"))
        lines = read_lines(self.process.stdout, 2, SETUP_SECONDS, "the hub")
        self.port = int(lines[0].split()[1])
        self.control_port = int(lines[1].split()[1])
        self.control = socket.create_connection(("127.0.0.1", self.control_port), SETUP_SECONDS + 5)
        self.control_in = self.control.makefile("r")

    def url(self):
        return "dchub://127.0.0.1:%d" % self.port

    def online(self, nick, seconds=SETUP_SECONDS):
        self.control.sendall(("online %s %d\n" % (nick, seconds)).encode())
        if self.control_in.readline().strip() != "ok":
            raise BenchError("%s did not log into the hub" % nick)


def loopback_engine_settings(hub_port, nick, download_dir):
    """The engine's settings for logging into the test hub from loopback only."""
    return [
        ("HTTPPort", "int", "0"),
        ("HubHost", "string", "127.0.0.1"),
        ("HubPort", "int", str(hub_port)),
        ("Nick", "string", nick),
        ("BindAddress", "string", "127.0.0.1"),
        ("TCPPort", "int", "0"),
        ("UDPPort", "int", "0"),
        ("ExternalIp", "string", "127.0.0.1"),
        ("ConnectionMode", "string", "active"),
        ("DownloadDirectory", "string", download_dir),
    ]


def write_engine_settings(path, settings):
    """The engine's settings file (conf.xml) with (tag, type, value) entries."""
    with open(path, "w") as out:
        out.write('<?xml version="1.0" encoding="utf-8" standalone="yes"?>\n<Talvorn>\n\t<Settings>\n')
        for tag, kind, value in settings:
            out.write('\t\t<%s type="%s">%s</%s>\n' % (tag, kind, value, tag))
        out.write("\t</Settings>\n</Talvorn>\n")


class Engine:
    """The engine in its host program, sharing from the loopback only."""

    def __init__(self, children, host_program, work, hub, extra_settings=()):
        self.home = os.path.join(work, "engine-home")
        os.makedirs(self.home)
        conf = os.path.join(work, "engine.xml")
        settings = loopback_engine_settings(hub.port, ENGINE_NICK, os.path.join(work, "engine-incoming") + "/")
        write_engine_settings(conf, settings + list(extra_settings))
        environment = dict(os.environ, HOME=self.home)
        self.process = children.start(
            [host_program, "-c", conf], stdout=subprocess.PIPE,
            stderr=open(os.path.join(work, "engine.err"), "wb"), env=environment)
        lines = read_lines(self.process.stdout, 2, SETUP_SECONDS, "the host program")
        address = re.match(r"address http://127\.0\.0\.1:(\d+)/$", lines[0])
        token = re.match(r"auth_token (\S+)$", lines[1])
        if not address or not token:
            raise BenchError("the host program printed %r" % lines)
        self.port = int(address.group(1))
        self.token = token.group(1)

    def get(self, target):
        separator = "&" if "?" in target else "?"
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=SETUP_SECONDS)
        try:
            connection.request("GET", target + separator + "auth_token=" + self.token)
            answer = connection.getresponse()
            return answer.status, answer.read()
        finally:
            connection.close()

    def share(self, name, path, size):
        """Shares the file and waits until it is hashed and listed in full."""
        status, _ = self.get("/share/add?name=%s&path=%s" % (quote(name), quote(path)))
        if status != 200:
            raise BenchError("the engine answered %d to /share/add" % status)

        def listed_size():
            status, body = self.get("/share/list")
            if status != 200:
                return None
            for share in ElementTree.fromstring(body).iter("Share"):
                if share.findtext("Name") == name:
                    return int(share.findtext("Size") or 0)
            return None

        wait_until(lambda: listed_size() == size, 600, "the engine to hash the file", interval=0.2)


class Daemon:
    """One eiskaltdcpp-daemon with its own folders, driven over JSON-RPC."""

    def __init__(self, children, work, nick, share_dir=None, extra_settings=()):
        self.dir = os.path.join(work, nick) + "/"
        self.downloads = os.path.join(self.dir, "downloads") + "/"
        self.incomplete = os.path.join(self.dir, "incomplete") + "/"
        self.share_dir = share_dir or os.path.join(self.dir, "share") + "/"
        for folder in (self.dir, self.downloads, self.incomplete, self.share_dir):
            os.makedirs(folder, exist_ok=True)
        self.rpc_port = free_port()
        self.write_config(nick, extra_settings)
        self.process = children.start(
            [DAEMON, "-c", self.dir, "-l", self.dir, "-P", str(self.rpc_port), "-L", "127.0.0.1"],
            stdin=subprocess.DEVNULL, stdout=open(self.dir + "daemon.out", "wb"), stderr=subprocess.STDOUT)
        wait_until(lambda: self.try_call("show.version") is not None, SETUP_SECONDS, nick + " to answer")

    def write_config(self, nick, extra_settings=()):
        settings = [
            ("Nick", "string", nick),
            ("InPort", "int", str(free_port())),
            ("UDPPort", "int", str(free_port(socket.SOCK_DGRAM))),
            ("TLSPort", "int", str(free_port())),
            ("IncomingConnections", "int", "0"),
            ("BindAddress", "string", "127.0.0.1"),
            ("ExternalIp", "string", "127.0.0.1"),
            ("NoIpOverride", "int", "1"),
            ("UseDHT", "int", "0"),
            # The engine speaks plain NMDC between clients; so does the
            # client source, for the same work on both sides.
            ("RequireTLS", "int", "0"),
            ("UseTLS", "int", "0"),
            ("HashingStartDelay", "int", "0"),
            ("DownloadDirectory", "string", self.downloads),
            ("TempDownloadDirectory", "string", self.incomplete),
            ("MinimumSearchInterval", "int", "1"),
        ] + list(extra_settings)
        with open(self.dir + "DCPlusPlus.xml", "w") as out:
            out.write('<?xml version="1.0" encoding="utf-8" standalone="yes"?>\n<DCPlusPlus>\n\t<Settings>\n')
            for tag, kind, value in settings:
                out.write('\t\t<%s type="%s">%s</%s>\n' % (tag, kind, value, tag))
            out.write('\t</Settings>\n\t<Share>\n\t\t<Directory Virtual="share">%s</Directory>\n'
                      '\t</Share>\n</DCPlusPlus>\n' % self.share_dir)

    def try_call(self, method, params=None):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params or {}})
        connection = http.client.HTTPConnection("127.0.0.1", self.rpc_port, timeout=10)
        try:
            connection.request("POST", "/", body, {"Content-Type": "application/json"})
            answer = json.loads(connection.getresponse().read())
        except (OSError, ValueError, http.client.HTTPException):
            return None
        finally:
            connection.close()
        return answer.get("result") if isinstance(answer, dict) else None

    def call(self, method, params=None):
        result = self.try_call(method, params)
        if result is None:
            raise BenchError("%s: no answer to %s" % (self.dir, method))
        return result

    def join(self, hub):
        self.call("hub.add", {"huburl": hub.url(), "enc": ""})

    def wait_hashed(self):
        # Right after start-up the hasher is idle before the share's first
        # scan has queued anything; a share still listed as "0 B" is not
        # hashed yet.
        def idle():
            status = self.call("hash.status")
            listed = self.call("share.list")
            return status.get("status") == "idle" and int(status.get("filesleft", 1)) == 0 \
                and int(status.get("bytesleft", 1)) == 0 and not re.search(r"(?<![0-9.])0 B\s*$", str(listed))
        wait_until(idle, 600, "the client source to hash its share", interval=0.2)

    def search_tth(self, hub, tth):
        self.call("search.send", {"searchstring": tth, "searchtype": 8, "sizemode": 0, "sizetype": 0,
                                  "size": 0, "huburls": hub.url()})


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
    chunk = 4 * MIB
    with open(path, "wb") as out:
        left = size
        while left > 0:
            out.write(os.urandom(min(chunk, left)))
            left -= chunk


def tiger_tree_hash(path):
    output = subprocess.run(["rhash", "--tth", "--base32", path], check=True,
                            stdout=subprocess.PIPE).stdout.decode()
    return output.split()[0].upper()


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


def option_parser(doc):
    """The options every DC benchmark takes; a script may add its own."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("size_mib", nargs="?", type=int, default=1024, help="file size in MiB")
    parser.add_argument("--timeout", type=int, default=300, help="seconds allowed per download")
    parser.add_argument("--host", default=os.environ.get(
        "TALVORN_HOST", os.path.join(REPO, "build", "tests", "host", "talvorn_host")))
    return parser


def parse_options(parser):
    options = parser.parse_args()
    if options.size_mib <= 0:
        parser.error("the size must be positive")
    options.host = os.path.abspath(options.host)
    return options


def enter_namespace(name, script, namespace_mark, tools):
    """Re-runs the script in a network namespace with only a loopback."""
    for tool in tools:
        if not shutil.which(tool):
            sys.exit("%s: %s not found" % (name, tool))
    for program in (DAEMON, PYTHON):
        if not os.access(program, os.X_OK):
            sys.exit("%s: %s not found" % (name, program))
    environment = dict(os.environ, **{namespace_mark: "1"})
    os.execvpe("unshare", ["unshare", "-n", "--", PYTHON, os.path.abspath(script)] + sys.argv[1:],
               environment)


def run_benchmark(name, script, namespace_mark, tools, options, measure, logs):
    """Runs measure(options, work, children) in a network namespace of its own
    with a temporary folder; every child it starts is stopped afterwards. On a
    BenchError prints the tails of the logs (paths in the folder) and returns 1."""
    if not os.access(options.host, os.X_OK):
        sys.exit("%s: no host program at %s" % (name, options.host))
    if os.environ.get(namespace_mark) != "1":
        enter_namespace(name, script, namespace_mark, tools)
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
        for log in logs:
            path = os.path.join(work, log)
            if os.path.exists(path):
                with open(path, errors="replace") as text:
                    tail = text.read()[-2000:]
                if tail.strip():
                    print("--- %s\n%s" % (log, tail), file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    logs = ("engine.err", GETTER_NICK + "/daemon.out", CLIENT_SOURCE_NICK + "/daemon.out")
    return run_benchmark("dc_upload_bench", __file__, NAMESPACE_MARK, ("unshare", "ip", "rhash", "cmp"),
                         parse_options(option_parser(__doc__)), measure, logs)


if __name__ == "__main__":
    sys.exit(main())
