"""A Direct Connect world on 127.0.0.1 made of real programs: the test hub
(tests/nmdc_hub/hub.py), the engine in its host program (talvorn_host),
real eiskaltdcpp-daemon clients driven over JSON-RPC and ncdc driven by
typing into its terminal. Each piece is started
through a child_processes.Children, so the caller ends them all at once;
every wait is bounded by SETUP_SECONDS unless it hashes or downloads.

The settings files are written here, for the engine and for the client,
so that everything binds to loopback only and nothing leaves the machine.
Shared by the page tests' world, the desktop's end-to-end tests and the DC
benchmarks in bench/.
"""

import fcntl
import http.client
import json
import os
import pty
import re
import socket
import struct
import subprocess
import termios
import threading
import time
import xml.etree.ElementTree as ElementTree
from urllib.parse import quote

from child_processes import BenchError, free_port, read_lines, wait_until

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DAEMON = "/usr/bin/eiskaltdcpp-daemon"
NCDC = "/usr/bin/ncdc"
PYTHON = "/usr/bin/python3"
HUB_SCRIPT = os.path.join(REPO, "tests", "nmdc_hub", "hub.py")

ENGINE_NICK = "enginesrc"
GIB = 1024 ** 3
MIB = 1024 ** 2
# Bounds every wait that is not a download.
SETUP_SECONDS = 60


class Hub:
    """The test hub on ports it picks and prints itself. Its control
    connection answers "ok" once a nick has logged in, so callers wait for a
    peer's login rather than for time to pass. arguments go to hub.py as
    they are (e.g. "--no-user-ip")."""

    def __init__(self, children, work, arguments=()):
        self.process = children.start(
            [PYTHON, HUB_SCRIPT, "--max-lifetime", "7200"] + list(arguments),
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

    def send(self, nick, data):
        """Writes raw bytes to the nick's latest connection, as the hub."""
        self.control.sendall(("send %s %s\n" % (nick, data.hex())).encode())
        answer = self.control_in.readline().strip()
        if answer != "ok":
            raise BenchError("the hub could not send to %s: %s" % (nick, answer))

    def online_nicks(self):
        """The nicks logged in now (their $MyINFO sent)."""
        self.control.sendall(b"conns\n")
        nicks = set()
        for line in iter(self.control_in.readline, ""):
            words = line.split()
            if words == ["end"] or not words or words[0] != "conn":
                break
            if words[3] == "online":
                nicks.add(words[2])
        return nicks

    def received(self, nick):
        """The commands the nick sent, each with its "|"."""
        self.control.sendall(("log %s\n" % nick).encode())
        commands = []
        for line in iter(self.control_in.readline, ""):
            line = line.strip()
            if line == "end" or line.startswith("err"):
                break
            direction, data = line.split(" ", 1)
            if direction == "in":
                commands.append(bytes.fromhex(data))
        return commands

    def shared_bytes(self, nick):
        """The share size in the nick's latest $MyINFO ("...$<size>$|"); 0
        when none came."""
        size = 0
        for command in self.received(nick):
            found = re.match(rb"\$MyINFO \$ALL %s .*\$(\d+)\$\|$" % re.escape(nick.encode()), command, re.S)
            if found:
                size = int(found.group(1))
        return size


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
    """The engine in its host program, sharing from the loopback only. Its
    downloads go to download_dir (with a final "/"), by default
    "engine-incoming/" in work; its home (where it keeps its state) is
    home, by default "engine-home" in work. A home that exists is taken as
    it is (a test may lay out the state an earlier run left). Its settings
    file (given with "-c", which the engine saves its changes to) is conf,
    by default "engine.xml" in work. kill() or stop() it and start() it
    again: the same home and settings, a new API port and token; its
    standard error goes on in "engine.err". launcher is a command the host
    program runs under, one that executes it in its own place (prlimit),
    so that process is still the engine; environment adds to its
    environment. hub may be None: the engine then tries a hub port that
    nothing listens on, and peers reach it only on its client-to-client
    port (give "TCPPort" in extra_settings, whose entries take the place of
    the defaults of the same name)."""

    def __init__(self, children, host_program, work, hub, extra_settings=(), download_dir=None, home=None,
                 conf=None, launcher=(), environment=None):
        self.children = children
        self.host_program = host_program
        self.launcher = list(launcher)
        self.environment = dict(environment or {})
        self.work = work
        self.home = home or os.path.join(work, "engine-home")
        os.makedirs(self.home, exist_ok=True)
        self.conf = conf or os.path.join(work, "engine.xml")
        os.makedirs(os.path.dirname(self.conf), exist_ok=True)
        self.download_dir = download_dir or os.path.join(work, "engine-incoming") + "/"
        hub_port = hub.port if hub else free_port()
        replaced = {entry[0] for entry in extra_settings}
        settings = [entry for entry in loopback_engine_settings(hub_port, ENGINE_NICK, self.download_dir)
                    if entry[0] not in replaced]
        write_engine_settings(self.conf, settings + list(extra_settings))
        self.start()

    def start(self):
        environment = dict(os.environ, HOME=self.home, **self.environment)
        with open(os.path.join(self.work, "engine.err"), "ab") as errors:
            self.process = self.children.start(
                self.launcher + [self.host_program, "-c", self.conf], stdout=subprocess.PIPE, stderr=errors,
                env=environment)
        lines = read_lines(self.process.stdout, 2, SETUP_SECONDS, "the host program")
        address = re.match(r"address http://127\.0\.0\.1:(\d+)/$", lines[0])
        token = re.match(r"auth_token (\S+)$", lines[1])
        if not address or not token:
            raise BenchError("the host program printed %r" % lines)
        self.port = int(address.group(1))
        self.token = token.group(1)

    def stop(self):
        """The normal stop (SIGTERM), waited for."""
        self.children.stop(self.process)
        self.process.stdout.close()

    def kill(self):
        """SIGKILL; the caller waits for the process to be gone (one in a
        system call on a frozen disk goes only once the disk thaws)."""
        self.process.kill()

    def resident_bytes(self):
        """The process's resident memory now (VmRSS)."""
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise BenchError("no VmRSS for the engine (%d)" % self.process.pid)

    def descriptor_count(self):
        """Its open descriptors now; 0 once it is gone."""
        try:
            return len(os.listdir("/proc/%d/fd" % self.process.pid))
        except OSError:
            return 0

    def soft_descriptor_limit(self):
        with open("/proc/%d/limits" % self.process.pid) as limits:
            for line in limits:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
        return None

    def sanitizer_reports(self):
        """What the sanitizer build's engine reported on its standard error
        ("engine.err"), also at its stop."""
        try:
            with open(os.path.join(self.work, "engine.err"), errors="replace") as log:
                return [line for line in log if "Sanitizer" in line or "runtime error:" in line]
        except OSError:
            return []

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
        self.throttled = ("EnableThrottle", "int", "1") in extra_settings
        self.started = time.monotonic()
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
        ]
        # An extra setting takes the place of the default of the same name
        # ("IncomingConnections" 3 makes the client passive).
        replaced = {entry[0] for entry in extra_settings}
        settings = [entry for entry in settings if entry[0] not in replaced] + list(extra_settings)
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

    def wait_throttled(self):
        """The client applies its upload limit from the first tick of its
        one-second timer on: what it sends before goes out unthrottled, and
        it is online about half a second after its start. Returns once the
        limit holds, leaving the tick a second of room on a loaded machine."""
        if self.throttled:
            time.sleep(max(0.0, self.started + 2.0 - time.monotonic()))

    def search_tth(self, hub, tth):
        self.call("search.send", {"searchstring": tth, "searchtype": 8, "sizemode": 0, "sizetype": 0,
                                  "size": 0, "huburls": hub.url()})


class Ncdc:
    """One ncdc sharing a folder in active mode (or passive: active=False),
    listening on 127.0.0.1 only. It is a curses program: it runs in a pseudo-terminal of its own
    with its own session folder and is driven by typing its commands; each
    command's answer shows in its main log. A thread reads the terminal,
    which would otherwise fill and block ncdc, uploads and all."""

    # Wide enough that no typed command wraps.
    COLUMNS = 200
    ROWS = 50

    def __init__(self, children, work, nick, share_dir, active=True):
        self.dir = os.path.join(work, nick) + "/"
        os.makedirs(self.dir, exist_ok=True)
        self.nick = nick
        self.terminal, screen = pty.openpty()
        fcntl.ioctl(screen, termios.TIOCSWINSZ, struct.pack("HHHH", self.ROWS, self.COLUMNS, 0, 0))
        environment = {key: value for key, value in os.environ.items() if key != "NCDC_DIR"}
        environment.update(TERM="xterm", HOME=self.dir)
        # A session of its own whose controlling terminal is the screen.
        self.process = children.start(
            [NCDC, "--session-dir", self.dir, "--no-autoconnect", "--no-bracketed-paste"],
            stdin=screen, stdout=screen, stderr=screen, env=environment, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(screen)
        threading.Thread(target=self.read_terminal, daemon=True).start()
        wait_until(lambda: self.logged("Using working directory"), SETUP_SECONDS, nick + " to start")
        # local_address binds its listener and its connections; active_ip is
        # what it tells the hub. The engine speaks plain NMDC between clients.
        for key, value in (("nick", nick), ("local_address", "127.0.0.1"), ("active_ip", "127.0.0.1"),
                           ("active_port", str(free_port())), ("active", "true" if active else "false"),
                           ("tls_policy", "disabled")):
            self.command("/set %s %s" % (key, value), "global.%s = %s" % (key, value))
        # ncdc names the folder by its full path without a "/" at the end.
        self.share_dir = os.path.realpath(share_dir)
        self.command("/share share %s" % self.share_dir, "Added to share: /share -> %s" % self.share_dir)

    def read_terminal(self):
        try:
            while os.read(self.terminal, 65536):
                pass
        except OSError:
            pass  # EIO once ncdc has ended
        os.close(self.terminal)

    def read_log(self, name):
        try:
            with open(os.path.join(self.dir, name), errors="replace") as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def logged(self, text):
        return any(text in self.read_log(name) for name in ("logs/main.log", "logs/#hub.log"))

    def hashed(self):
        """Whether every file in the share is hashed: ncdc notes each in its
        error log by its full path."""
        notes = self.read_log("stderr.log")
        return all("Completed hashing %s " % os.path.join(folder, name) in notes
                   for folder, _, names in os.walk(self.share_dir) for name in names)

    def command(self, line, answer):
        # Enter is a carriage return in a terminal in raw mode.
        os.write(self.terminal, (line + "\r").encode())
        wait_until(lambda: self.logged(answer), SETUP_SECONDS, "ncdc to answer %r" % line)

    def join(self, hub, share_size):
        """Waits until the share is hashed, opens the hub and waits until the
        hub has the whole share's size. ncdc tells the hub only the size of
        what it has hashed, and does not tell it again when hashing ends."""
        wait_until(self.hashed, 600, "%s to hash its share" % self.nick, interval=0.2)
        self.command("/open hub %s/" % hub.url(), "Connecting to %s" % hub.url())
        wait_until(lambda: hub.shared_bytes(self.nick) == share_size, SETUP_SECONDS,
                   "the hub to have %s's share size" % self.nick)


def tiger_tree_hash(path):
    """The file's Tiger Tree Hash in base32, as magnets and searches carry it;
    computed by rhash, so it does not depend on the engine's own hasher."""
    output = subprocess.run(["rhash", "--tth", "--base32", path], check=True,
                            stdout=subprocess.PIPE).stdout.decode()
    return output.split()[0].upper()
