"""The engine's local API as the disk tests use it: each request on a new
connection, answers bounded in time while a disk hangs, the download lists
by TTH, requests whose answers are held back (read on a thread of their
own), and a prober that keeps asking "/status" in the background and keeps
the slowest answer.

Shared by tests/downloads/hung_disk_test.py and disk_faults_test.py.
"""

import http.client
import os
import socket
import threading
import time
import xml.etree.ElementTree as ElementTree

from loop_disk import thread_report


class Api:
    """The engine's local API (a loopback_dc_peers.Engine, whose port and
    token follow its restarts), each request on a new connection. frozen()
    bounds the answer to answer_seconds and keeps the time it took."""

    def __init__(self, engine, answer_seconds=2.0):
        self.engine = engine
        self.answer_seconds = answer_seconds
        self.frozen_answers = []

    def authorized(self, target):
        separator = "&" if "?" in target else "?"
        return target + separator + "auth_token=" + self.engine.token

    def get(self, target, seconds=60):
        connection = http.client.HTTPConnection("127.0.0.1", self.engine.port, timeout=seconds)
        try:
            connection.request("GET", self.authorized(target))
            answer = connection.getresponse()
            return answer.status, answer.read()
        finally:
            connection.close()

    def ok(self, target):
        status, body = self.get(target)
        if status != 200:
            raise AssertionError("%s answered %d: %r" % (target, status, body[:300]))
        return body

    def frozen(self, target, expected_status=200):
        started = time.monotonic()
        try:
            status, body = self.get(target, self.answer_seconds)
        except (OSError, http.client.HTTPException) as error:
            raise AssertionError("%s: no answer within %.1f s while the disk was frozen (%s); the engine's "
                                 "threads:\n%s" % (target, self.answer_seconds, error,
                                                   thread_report(self.engine.process.pid)))
        took = time.monotonic() - started
        self.frozen_answers.append((took, target))
        if took > self.answer_seconds:
            raise AssertionError("%s took %.2f s while the disk was frozen; the engine's threads:\n%s"
                                 % (target, took, thread_report(self.engine.process.pid)))
        if status != expected_status:
            raise AssertionError("%s answered %d, not %d: %r" % (target, status, expected_status, body[:300]))
        return body

    def slowest(self):
        return max(self.frozen_answers)

    def listed(self, path="/downloads/list"):
        return downloads_by_tth(self.ok(path))

    def row(self, tth):
        """The queue's row of the download as a dict of its fields; None
        when it is not queued."""
        entry = self.listed().get(tth)
        return None if entry is None else {child.tag: child.text or "" for child in entry}

    def completed_names(self):
        """TTH -> file name of each completed download."""
        return {tth: entry.findtext("FileName") for tth, entry in self.listed("/downloads/completed").items()}

    def shared_paths(self):
        return {share.findtext("Path") for share in ElementTree.fromstring(self.ok("/share/list")).iter("Share")}


def downloads_by_tth(body):
    return {entry.findtext("TTH"): entry for entry in ElementTree.fromstring(body).iter("Download")}


def saved_share_names(share_file):
    """The root names in "share.xml" (a folder's in its attribute, a file's
    as its text); none while it is missing or half there."""
    try:
        return {element.get("name") or element.text for element in ElementTree.parse(share_file).getroot()}
    except (OSError, ElementTree.ParseError):
        return set()


class HeldRequests:
    """Requests sent at once (pipelined) on one new connection of their own,
    their answers read on a thread of its own: an answer the engine holds
    back until a disk job is done keeps nobody waiting but that thread.
    statuses() are the statuses of the answers come so far, in the order
    they came; wait() waits for all answers, bounded, and gives each as
    (status, body)."""

    def __init__(self, api, targets, seconds=60):
        self.targets = list(targets)
        self.seconds = seconds
        self.came = []
        self.failure = None
        self.lock = threading.Lock()
        self.sock = socket.create_connection(("127.0.0.1", api.engine.port), seconds)
        requests = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % api.authorized(target) for target in self.targets)
        self.sock.sendall("".join(requests).encode())
        self.thread = threading.Thread(target=self.read_answers, name="held-requests", daemon=True)
        self.thread.start()

    def read_answers(self):
        self.sock.settimeout(self.seconds)
        reader = self.sock.makefile("rb")
        try:
            for _ in self.targets:
                answer = read_answer(reader)
                with self.lock:
                    self.came.append(answer)
        except (OSError, ValueError) as error:
            with self.lock:
                self.failure = "%r after %d answers" % (error, len(self.came))
        finally:
            reader.close()
            self.sock.close()

    def statuses(self):
        with self.lock:
            return [status for status, _ in self.came]

    def wait(self, seconds):
        """(status, body) of each answer, in the order they came;
        AssertionError when they did not all come within `seconds` or the
        connection failed."""
        self.thread.join(seconds)
        with self.lock:
            if len(self.came) == len(self.targets):
                return list(self.came)
            raise AssertionError("%d of %d answers to %s came (%s) within %d s%s"
                                 % (len(self.came), len(self.targets), self.targets,
                                    [status for status, _ in self.came], seconds,
                                    "; " + self.failure if self.failure else ""))


def read_answer(reader):
    """One HTTP answer from a buffered reader: its status and its body (as
    long as its Content-Length)."""
    words = reader.readline().split()
    if len(words) < 2 or not words[0].startswith(b"HTTP/"):
        raise ValueError("no status line (%r)" % words)
    length = 0
    while True:
        line = reader.readline()
        if not line:
            raise ValueError("the connection ended in the headers")
        if line in (b"\r\n", b"\n"):
            break
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    body = reader.read(length)
    if len(body) != length:
        raise ValueError("the connection ended in the body")
    return int(words[1]), body


LOOP_THREAD_NAME = "talvorn-loop"


def run_queue_seconds(task_folder):
    """How long the thread has waited, runnable, for a processor so far
    (the second field of its schedstat); 0.0 when it cannot be read."""
    try:
        with open(os.path.join(task_folder, "schedstat")) as stat:
            return int(stat.read().split()[1]) / 1e9
    except (OSError, IndexError, ValueError):
        return 0.0


def loop_thread_folder(pid):
    """The /proc folder of the engine's loop thread (named by the engine),
    or None. A thread the loop starts takes its name too; the loop is the
    oldest of them."""
    tasks = "/proc/%d/task" % pid
    named = []
    try:
        for tid in os.listdir(tasks):
            try:
                with open(os.path.join(tasks, tid, "comm")) as comm:
                    if comm.read().strip() == LOOP_THREAD_NAME:
                        named.append(int(tid))
            except (OSError, ValueError):
                continue
    except OSError:
        pass
    return os.path.join(tasks, str(min(named))) if named else None


class StatusProber:
    """Asks the engine's "/status" on a new connection every `interval`
    seconds, on a thread of its own, from start() to stop(). Each answer must
    come within `bound` seconds; a probe waits at most `give_up` seconds, so
    a loop that hangs for good still shows as one slow probe per give_up.
    The engine's threads are recorded at the first late answer, while
    whatever held the loop may still hold it.

    What counts is the time the engine made the answer wait: the time its
    loop thread and this prober's thread spent runnable but waiting for a
    processor (a machine whose every core is busy) is taken off. A loop
    that waits on a lock, the disk or anything else still counts whole."""

    def __init__(self, api, interval=0.05, bound=0.3, give_up=2.0):
        self.api = api
        self.interval = interval
        self.bound = bound
        self.give_up = give_up
        self.times = []
        self.late = []
        self.threads_at_first_late = None
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self.run, name="status-prober", daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        if self.thread:
            self.thread.join(self.give_up + 5)

    def run(self):
        pid = self.api.engine.process.pid
        own = "/proc/self/task/%d" % threading.get_native_id()
        loop = None
        while not self.stopping.is_set():
            loop = loop or loop_thread_folder(pid)
            waited = [run_queue_seconds(own), run_queue_seconds(loop) if loop else 0.0]
            started = time.monotonic()
            failure = None
            try:
                status, _ = self.api.get("/status", self.give_up)
                if status != 200:
                    failure = "answered %d" % status
            except (OSError, http.client.HTTPException) as error:
                failure = "no answer (%s)" % error
            took = time.monotonic() - started
            waited = run_queue_seconds(own) - waited[0] + ((run_queue_seconds(loop) - waited[1]) if loop else 0.0)
            took = max(0.0, took - waited)
            with self.lock:
                self.times.append(took)
                if failure or took > self.bound:
                    self.late.append((took, failure or "late"))
                    if self.threads_at_first_late is None:
                        self.threads_at_first_late = thread_report(pid)
            self.stopping.wait(max(0.0, started + self.interval - time.monotonic()))

    def count(self):
        with self.lock:
            return len(self.times)

    def slowest(self):
        with self.lock:
            return max(self.times) if self.times else 0.0

    def summary(self):
        return "%d answers to /status, the slowest %.3f s (waits for a processor taken off)" % (self.count(), self.slowest())

    def check(self, what):
        """Raises AssertionError when an answer came late or not at all."""
        with self.lock:
            if not self.late:
                return
            worst = max(self.late)
            raise AssertionError(
                "%s: %d of %d answers to /status took longer than %.1f s (the slowest %.3f s, %s); the "
                "engine's threads at the first:\n%s" % (what, len(self.late), len(self.times), self.bound,
                                                        worst[0], worst[1], self.threads_at_first_late))
