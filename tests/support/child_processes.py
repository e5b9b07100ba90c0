"""The processes a Python test or benchmark starts, and the bounded waits
around them: every child is recorded so that one call ends them all on the
way out, and every wait has a deadline, so a peer that never answers fails
the run with a message instead of hanging it.

Shared by the page tests' world (tests/page/page_fixture.py), the desktop's
end-to-end tests (desktop/tests/e2e) and the benchmarks in bench/.
"""

import os
import random
import select
import socket
import subprocess
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class BenchError(Exception):
    """A child or peer did not do what the run needs; the message says what.
    (Named for the benchmarks that first raised it; tests raise it too.)"""


def wait_until(condition, seconds, what, interval=0.05):
    """Polls condition() until it returns a true value, which is returned;
    raises BenchError naming `what` after `seconds`."""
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


def first_ephemeral_port():
    """The lowest port the system hands out by itself, for a bind to port 0
    and for the local end of every outgoing connection."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
            low = int(ports.read().split()[0])
            return low if low > 1024 else 32768
    except (OSError, ValueError, IndexError):
        return 32768


def free_port(kind=None):
    """A loopback port that was free a moment ago, for a child that must be
    told its port (the DC client takes its ports from its settings file).
    Nothing keeps it free, so it comes from below the system's own range: a
    port from that range could become the local end of any test's next
    connection before the child binds it."""
    first, last = 10000, first_ephemeral_port() - 1
    for _ in range(64):
        port = random.randint(first, last)
        sock = socket.socket(socket.AF_INET, kind or socket.SOCK_STREAM)
        try:
            sock.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            sock.close()
    raise BenchError("no free loopback port between %d and %d" % (first, last))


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
    """Every process a test or benchmark starts; all are ended on the way out."""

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
