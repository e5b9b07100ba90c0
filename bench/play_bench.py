#!/usr/bin/python3
"""The engine's "/play" of a large shared file against nginx (sendfile on)
serving the same file on the same loopback, timed the same way side by
side in one run: pairs of runs, the order swapped from pair to pair, so
that a machine that drifts favours neither. For each figure the median,
the minimum and the maximum over the pairs are printed.

 1. One whole-file GET with curl to /dev/null per side and pair, timed by
    curl from the request to the last byte (every byte counted). Goal: the
    engine reaches at least 0.8 of nginx's throughput.
 2. Random-seek ranges under wrk (a Lua script asks for one small random
    range per request) for a fixed time per side and pair: requests per
    second and p99 latency of the engine, of nginx with a connection per
    request (as "/play" closes its connection after every answer) and of
    nginx with keep-alive.

    bench/play_bench.py [size in MiB, default 2048] [--wrk-seconds N, default 10] [--pairs N, default 5]

Runs in a network namespace of its own (unshare -n, loopback only), so it
needs root. Tools: curl, wrk, nginx and rhash (benchmark-only; not test
dependencies). The engine runs in the host program: TALVORN_HOST names it,
default build/tests/host/talvorn_host. Both serve the file from the page
cache: the disk is not what is measured.
"""

import os
import re
import subprocess
import sys

# Importing the shared modules must leave no cache files in the tree.
sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from bench_support import (add_pairs_option, make_file, option_parser, pair_orders, parse_options,  # noqa: E402
                           print_figure, ratios, run_in_namespace, spread)
from child_processes import BenchError, free_port, wait_until  # noqa: E402
from loopback_dc_peers import MIB, Engine, Hub, tiger_tree_hash  # noqa: E402

NAMESPACE_MARK = "PLAY_BENCH_IN_NAMESPACE"
FILE_NAME = "play.bin"
RANGE_BYTES = 65536
CONNECTIONS = 16
THREADS = 2
STREAM_SIDES = (("engine", "engine /play"), ("nginx", "nginx sendfile on"))
RANGE_SIDES = (("engine", "engine /play"), ("nginx-close", "nginx, a connection per request"),
               ("nginx-keep", "nginx, keep-alive"))

# One worker: the engine serves its streams from one loop thread too. No
# tcp_nopush: with it, small keep-alive range answers wait on the peer's
# delayed ACK (about 40 ms each) and nginx looks slow for nothing.
NGINX_CONF = """user root;
worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  keepalive_requests 100000000;
  client_body_temp_path {work}/tmp_body;
  proxy_temp_path {work}/tmp_proxy;
  fastcgi_temp_path {work}/tmp_fastcgi;
  uwsgi_temp_path {work}/tmp_uwsgi;
  scgi_temp_path {work}/tmp_scgi;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    default_type application/octet-stream;
  }}
}}
"""

# Each wrk thread has a Lua state of its own, seeded apart from the others.
RANGES_LUA = """local size = %d
local span = %d
local close = os.getenv("PLAY_BENCH_CLOSE") == "1"
local next_id = 0

function setup(thread)
  next_id = next_id + 1
  thread:set("id", next_id)
end

function init(args)
  math.randomseed(os.time() * 1000 + id)
end

function request()
  local first = math.floor(math.random() * (size - span + 1))
  local headers = { Range = string.format("bytes=%%d-%%d", first, first + span - 1) }
  if close then headers["Connection"] = "close" end
  return wrk.format("GET", nil, headers)
end
"""


def start_nginx(children, work, root):
    folder = os.path.join(work, "nginx")
    os.makedirs(folder)
    port = free_port()
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as out:
        out.write(NGINX_CONF.format(work=folder, port=port, root=root))
    process = children.start(["nginx", "-p", folder, "-c", conf], stderr=open(os.path.join(folder, "start.log"), "wb"))

    def answers():
        if process.poll() is not None:
            raise BenchError("nginx ended")
        return subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "2",
                               "http://127.0.0.1:%d/" % port]).returncode == 0
    wait_until(answers, 30, "nginx to answer")
    return "http://127.0.0.1:%d/%s" % (port, FILE_NAME)


def stream_seconds(url, size, label):
    """Seconds curl took from the request to the whole file's last byte."""
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "300", "-w",
                          "%{http_code} %{size_download} %{time_total}", url],
                         stdout=subprocess.PIPE, text=True)
    fields = out.stdout.split()
    if out.returncode != 0 or len(fields) != 3 or fields[0] != "200" or int(fields[1]) != size:
        raise BenchError("%s: the whole-file GET got %r (curl exit %d)" % (label, out.stdout, out.returncode))
    return float(fields[2])


def check_range(url, source_file, size, label):
    """One range must come back 206 with the file's own bytes, or the
    request rates below compare different work."""
    first = size // 3
    out = subprocess.run(["curl", "-s", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}",
                          "-H", "Range: bytes=%d-%d" % (first, first + RANGE_BYTES - 1), url],
                         stdout=subprocess.PIPE)
    body, _, code = out.stdout.rpartition(b"\n")
    with open(source_file, "rb") as source:
        source.seek(first)
        expected = source.read(RANGE_BYTES)
    if code != b"206" or body != expected:
        raise BenchError("%s: a range came back %s with %s bytes" % (
            label, code.decode(errors="replace"), "the file's" if body == expected else "other"))


def wrk_ranges(url, script, seconds, close, log, label):
    """(requests per second, p99 in ms) of one wrk run; fails on errors."""
    out = subprocess.run(["timeout", str(seconds + 30), "wrk", "-t%d" % THREADS, "-c%d" % CONNECTIONS,
                          "-d%ds" % seconds, "--timeout", "5s", "--latency", "-s", script, url],
                         stdout=subprocess.PIPE, text=True,
                         env=dict(os.environ, PLAY_BENCH_CLOSE="1" if close else "0"))
    with open(log, "a") as out_log:
        out_log.write("--- %s\n%s" % (label, out.stdout))
    rate = re.search(r"^Requests/sec:\s+([0-9.]+)", out.stdout, re.M)
    p99 = re.search(r"^\s+99%\s+([0-9.]+)(us|ms|s)\s*$", out.stdout, re.M)
    if out.returncode != 0 or not rate or not p99:
        raise BenchError("wrk failed on %s" % label)
    if "Non-2xx" in out.stdout or "Socket errors" in out.stdout:
        raise BenchError("wrk reported errors or non-2xx answers on %s:\n%s" % (label, out.stdout))
    return float(rate.group(1)), float(p99.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[p99.group(2)]


def measure(options, work, children):
    size = options.size_mib * MIB
    # Every "/play" answer closes its connection, so wrk opens tens of
    # thousands of connections a run; the namespace's own port range and
    # TIME_WAIT reuse keep it from running out of local ports.
    subprocess.run(["sysctl", "-qw", "net.ipv4.ip_local_port_range=1024 65000", "net.ipv4.tcp_tw_reuse=1"])
    root = os.path.join(work, "www")
    os.makedirs(root)
    source_file = os.path.join(root, FILE_NAME)
    # Random bytes: nothing on the path may get an easy time from zeros.
    make_file(source_file, size)
    tth = tiger_tree_hash(source_file)

    engine = Engine(children, options.host, work, Hub(children, work))
    engine.share(FILE_NAME, source_file, size)
    urls = {"engine": "http://127.0.0.1:%d/play?xt=urn:tree:tiger:%s&xl=%d&dn=%s&auth_token=%s"
                      % (engine.port, tth, size, FILE_NAME, engine.token),
            "nginx": start_nginx(children, work, root)}
    subprocess.run(["cat", source_file], stdout=subprocess.DEVNULL, check=True)

    streams = {side: [] for side, _ in STREAM_SIDES}
    for pair, order in pair_orders(options.pairs, [side for side, _ in STREAM_SIDES]):
        for side in order:
            streams[side].append(stream_seconds(urls[side], size, side))
    for side in ("engine", "nginx"):
        check_range(urls[side], source_file, size, side)

    script = os.path.join(work, "ranges.lua")
    with open(script, "w") as out:
        out.write(RANGES_LUA % (size, RANGE_BYTES))
    log = os.path.join(work, "wrk.log")
    ranges = {side: [] for side, _ in RANGE_SIDES}
    for pair, order in pair_orders(options.pairs, [side for side, _ in RANGE_SIDES]):
        for side in order:
            url = urls["engine" if side == "engine" else "nginx"]
            ranges[side].append(wrk_ranges(url, script, options.wrk_seconds, side == "nginx-close", log, side))

    report(options, size, streams, ranges)
    return 0


def report(options, size, streams, ranges):
    speeds = {side: [size / MIB / seconds for seconds in values] for side, values in streams.items()}
    print("play_bench: %d MiB shared file (random bytes), loopback, %d pairs, the order swapped from pair to pair"
          % (options.size_mib, options.pairs))
    print("  (each figure: median, min and max over the pairs)")
    print("  1. whole file with curl to /dev/null, request to the last byte (page cache warm)")
    print_figure("MiB/s", speeds, STREAM_SIDES, "%.1f")
    print("    ratio engine/nginx: %s (goal >= 0.8)" % spread(ratios(speeds["engine"], speeds["nginx"])))
    print("  2. random %d-byte ranges with wrk, %d s per run, %d connections, %d threads"
          % (RANGE_BYTES, options.wrk_seconds, CONNECTIONS, THREADS))
    print("     (latency is the time to the full answer; with ranges this small it is close to the time to the")
    print("     first byte. \"/play\" closes its connection after every answer, so wrk opens a new connection")
    print("     per request: the connect is inside the engine's numbers.)")
    rates = {side: [rate for rate, _ in values] for side, values in ranges.items()}
    print_figure("requests per second", rates, RANGE_SIDES, "%.0f")
    print_figure("p99 latency, ms", {side: [p99 for _, p99 in values] for side, values in ranges.items()},
                 RANGE_SIDES, "%.3f")
    print("    ratio engine/nginx req/s, against a connection per request: %s"
          % spread(ratios(rates["engine"], rates["nginx-close"])))
    print("    ratio engine/nginx req/s, against keep-alive:               %s"
          % spread(ratios(rates["engine"], rates["nginx-keep"])))


def main():
    parser = option_parser(__doc__)
    parser.set_defaults(size_mib=2048)
    parser.add_argument("--wrk-seconds", type=int, default=10, help="seconds per wrk run (default 10)")
    add_pairs_option(parser)
    options = parse_options(parser)
    if options.wrk_seconds <= 0:
        parser.error("--wrk-seconds must be positive")
    if not os.access(options.host, os.X_OK):
        sys.exit("play_bench: no host program at %s" % options.host)
    return run_in_namespace("play_bench", __file__, NAMESPACE_MARK, ("unshare", "ip", "curl", "wrk", "nginx", "rhash"),
                            options, measure, ("engine.err", "hub.err", "nginx/error.log", "nginx/start.log",
                                               "wrk.log"), programs=(sys.executable, options.host))


if __name__ == "__main__":
    sys.exit(main())
