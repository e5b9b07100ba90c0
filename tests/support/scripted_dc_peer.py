"""A user of the test hub (tests/nmdc_hub/hub.py) scripted in Python, for
tests that must steer a download's source: it shares files held in memory,
answers the engine's TTH search with a $SR (through the hub for a passive
searcher, by UDP for an active one), answers $ConnectToMe by connecting out
and $RevConnectToMe with a $ConnectToMe to a listener of its own, does the
client-to-client handshake and serves "$ADCGET file TTH/<tth> <start>
<bytes>" with $ADCSND and the bytes.

What a test steers and reads: the payload bytes sent per TTH (counted as
they go out, the measure of a file fetched twice), every request, a hold on
the requests that would serve bytes at or past an offset until release(),
a rate limit, and one corrupted byte on demand.

Threads: one reads the hub, one accepts, one per client-to-client
connection (at most MAX_CONNECTIONS at once); every socket is on
127.0.0.1 and is shut down and closed by stop(). The shared state is
guarded by one condition variable.
"""

import os
import re
import select
import socket
import sys
import threading
import time
import urllib.parse

from child_processes import BenchError
from loopback_dc_peers import tiger_tree_hash

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "nmdc_hub"))
from hub import lock2key  # noqa: E402  the test hub's own lock-to-key

# Bytes per send of a piece: the unit of the rate limit and of the count.
BLOCK = 64 * 1024
MAX_CONNECTIONS = 16
LOGIN_SECONDS = 20
# A held request looks this often whether its connection has gone.
HOLD_POLL_SECONDS = 0.05
ADCGET = re.compile(rb"\$ADCGET file TTH/([A-Z2-7]{39}) (\d+) (-?\d+)")


class PeerFile:
    """A file the peer shares: its bytes in memory and their TTH."""

    def __init__(self, name, data, tth):
        self.name = name
        self.data = data
        self.tth = tth
        self.size = len(data)

    def magnet_query(self):
        return "xt=urn:tree:tiger:%s&dn=%s&xl=%d" % (self.tth, urllib.parse.quote(self.name), self.size)

    def xt(self):
        return "xt=urn:tree:tiger:" + self.tth


class Connection:
    """A client-to-client socket and what was read past the last command."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def next_command(self, seconds=None):
        """The next command without its "|"; None once the socket ends (or
        after `seconds` without one)."""
        deadline = None if seconds is None else time.monotonic() + seconds
        while b"|" not in self.pending:
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                    return None
            try:
                data = self.sock.recv(65536)
            except OSError:
                return None
            if not data:
                return None
            self.pending += data
        command, self.pending = self.pending.split(b"|", 1)
        return command

    def closed_by_other_side(self):
        """Whether the other side has closed (or reset) the connection;
        data waiting to be read stays there."""
        if not select.select([self.sock], [], [], 0)[0]:
            return False
        try:
            return self.sock.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True


class ScriptedDcPeer:
    """The peer `nick` on the hub at hub_port (a loopback_dc_peers.Hub's
    port). share() its files before start()."""

    def __init__(self, hub_port, nick, scratch_folder):
        self.hub_port = hub_port
        self.nick = nick
        self.scratch = scratch_folder
        self.files = {}
        self.cond = threading.Condition()
        self.stopping = False
        self.hub_sock = None
        self.hub = None
        self.listener = None
        self.threads = []
        self.connections = set()
        self.sent_bytes = {}
        self.requests = {}
        self.served = {}
        self.held = {}
        self.hold_offsets = {}
        self.corrupt_offsets = {}
        self.rate = None
        self.rate_started = None
        self.rate_bytes = 0
        self.searches = 0
        self.bad_requests = []
        # When each connect of ours (for a $ConnectToMe) completed, and when
        # the engine's $Lock came on a connection (the engine greets a
        # connection as it accepts it), monotonic.
        self.connected_at = []
        self.greeted_at = []

    # --------------------------------------------------------------- set-up

    def share(self, name, data=None, path=None):
        """Shares bytes given in memory or the file at path; returns the
        PeerFile with its TTH (computed by rhash from a file)."""
        if (data is None) == (path is None):
            raise ValueError("give the bytes or a path")
        if data is None:
            with open(path, "rb") as source:
                data = source.read()
        else:
            os.makedirs(self.scratch, exist_ok=True)
            path = os.path.join(self.scratch, name)
            with open(path, "wb") as out:
                out.write(data)
        shared = PeerFile(name, data, tiger_tree_hash(path))
        with self.cond:
            self.files[shared.tth] = shared
            self.sent_bytes.setdefault(shared.tth, 0)
        return shared

    def start(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.hub_sock = socket.create_connection(("127.0.0.1", self.hub_port), LOGIN_SECONDS)
        self.hub_sock.settimeout(None)
        self.hub = Connection(self.hub_sock)
        self.login()
        self.spawn(self.read_hub, "peer-hub")
        self.spawn(self.accept_connections, "peer-accept")
        return self

    def stop(self):
        with self.cond:
            if self.stopping:
                return
            self.stopping = True
            self.cond.notify_all()
            sockets = [self.hub_sock, self.listener] + [connection.sock for connection in self.connections]
        for sock in sockets:
            if sock is not None:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass  # never connected, or gone already
        for thread in list(self.threads):
            thread.join(10)
        for sock in (self.hub_sock, self.listener):
            if sock is not None:
                sock.close()

    def spawn(self, target, name, *args):
        thread = threading.Thread(target=target, args=args, name=name, daemon=True)
        with self.cond:
            self.threads = [known for known in self.threads if known.is_alive()]
            self.threads.append(thread)
        thread.start()

    # ------------------------------------------------------ what tests steer

    def hold_from(self, tth, offset):
        """Requests of tth that would serve a byte at or past offset wait
        until release(tth)."""
        with self.cond:
            self.hold_offsets[tth] = offset

    def release(self, tth):
        with self.cond:
            self.hold_offsets.pop(tth, None)
            self.cond.notify_all()

    def set_rate(self, bytes_per_second):
        """Every answer from now on together at most this fast; None: as
        fast as the socket takes them."""
        with self.cond:
            self.rate = bytes_per_second
            self.rate_started = time.monotonic()
            self.rate_bytes = 0

    def corrupt_once(self, tth, offset):
        """The next answer that serves the byte at offset serves it wrong."""
        with self.cond:
            self.corrupt_offsets[tth] = offset

    # ------------------------------------------------------ what tests read

    def sent(self, tth):
        """Payload bytes of tth sent so far, counted as each block went out."""
        with self.cond:
            return self.sent_bytes.get(tth, 0)

    def held_requests(self, tth):
        """(start, bytes) of the requests of tth held now."""
        with self.cond:
            return list(self.held.get(tth, {}).values())

    def served_ranges(self, tth):
        """(start, bytes) of each answer of tth sent whole."""
        with self.cond:
            return list(self.served.get(tth, []))

    def first_connect_after(self, moment):
        """When the first of our connects that completed after moment
        (monotonic) did; None if none has."""
        with self.cond:
            later = [at for at in self.connected_at if at >= moment]
        return min(later) if later else None

    def last_greeting_before(self, moment):
        """When the engine's $Lock last came before moment (monotonic) on
        any of our connections; None if it never did."""
        with self.cond:
            earlier = [at for at in self.greeted_at if at <= moment]
        return max(earlier) if earlier else None

    def requested(self, tth):
        with self.cond:
            return list(self.requests.get(tth, []))

    def ratio(self, shared):
        return self.sent(shared.tth) / shared.size

    # ------------------------------------------------------------- the hub

    def hub_commands(self, seconds):
        """Commands from the hub until it is quiet for `seconds` or gone."""
        while True:
            command = self.hub.next_command(seconds)
            if command is None:
                return
            yield command

    def login(self):
        commands = self.hub_commands(LOGIN_SECONDS)
        lock = next((command for command in commands if command.startswith(b"$Lock ")), None)
        if lock is None:
            raise BenchError("%s: the hub sent no $Lock" % self.nick)
        body = lock[len(b"$Lock "):].split(b" Pk=", 1)[0]
        nick = self.nick.encode()
        self.hub_sock.sendall(b"$Key " + lock2key(body) + b"|$ValidateNick " + nick + b"|")
        if not any(command == b"$Hello " + nick for command in commands):
            raise BenchError("%s: the hub did not say $Hello" % self.nick)
        total = sum(shared.size for shared in self.files.values())
        self.hub_sock.sendall(b"$Version 1,0091|$MyINFO $ALL " + nick +
                              b" <raw V:1,M:A,H:1/0/0,S:3>$ $100\x01$$%d$|" % total)

    def read_hub(self):
        while True:
            command = self.hub.next_command()
            if command is None:
                return
            try:
                if command.startswith(b"$Search "):
                    self.answer_search(command)
                elif command.startswith(b"$RevConnectToMe "):
                    self.answer_rev_connect(command)
                elif command.startswith(b"$ConnectToMe " + self.nick.encode() + b" "):
                    self.connect_out(command)
            except OSError:
                pass  # the hub or the engine went; stop() ends the rest

    def search_result(self, shared):
        return (b"$SR %s shared\\%s\x05%d 3/3\x05TTH:%s (127.0.0.1:%d)"
                % (self.nick.encode(), shared.name.encode(), shared.size, shared.tth.encode(), self.hub_port))

    # "$Search Hub:<nick> <pattern>" or "$Search <ip>:<udp port> <pattern>"
    def answer_search(self, command):
        parts = command.split(b" ", 2)
        if len(parts) < 3:
            return
        who, pattern = parts[1], parts[2]
        with self.cond:
            found = [shared for tth, shared in self.files.items() if b"TTH:" + tth.encode() in pattern]
        for shared in found:
            if who.startswith(b"Hub:"):
                self.hub_sock.sendall(self.search_result(shared) + b"\x05" + who[4:] + b"|")
            else:
                host, _, port = who.partition(b":")
                if host != b"127.0.0.1":
                    continue  # nothing leaves the loopback
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                    udp.sendto(self.search_result(shared) + b"|", ("127.0.0.1", int(port)))
            with self.cond:
                self.searches += 1

    # "$RevConnectToMe <asker> <us>"
    def answer_rev_connect(self, command):
        parts = command.split(b" ")
        if len(parts) == 3 and parts[2] == self.nick.encode():
            port = self.listener.getsockname()[1]
            self.hub_sock.sendall(b"$ConnectToMe %s 127.0.0.1:%d|" % (parts[1], port))

    # "$ConnectToMe <us> <ip>:<port>"
    def connect_out(self, command):
        host, _, port = command.split(b" ")[2].partition(b":")
        if host != b"127.0.0.1":
            return
        sock = socket.create_connection(("127.0.0.1", int(port)), LOGIN_SECONDS)
        with self.cond:
            self.connected_at.append(time.monotonic())
        self.serve(sock)

    def accept_connections(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return  # shut down by stop()
            self.serve(sock)

    # ------------------------------------------------- client to client

    def serve(self, sock):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        connection = Connection(sock)
        with self.cond:
            if self.stopping or len(self.connections) >= MAX_CONNECTIONS:
                sock.close()
                return
            self.connections.add(connection)
        self.spawn(self.run_connection, "peer-connection", connection)

    def run_connection(self, connection):
        try:
            self.handshake(connection)
            while True:
                command = connection.next_command()
                if command is None:
                    return
                if command.startswith(b"$ADCGET "):
                    self.answer_request(connection, command)
        except OSError:
            pass  # the engine closed the connection
        finally:
            with self.cond:
                self.connections.discard(connection)
            connection.sock.close()

    def handshake(self, connection):
        """Both sides open with $MyNick and $Lock; the key answers the
        engine's lock, after which the engine asks for pieces."""
        connection.sock.sendall(b"$MyNick " + self.nick.encode() +
                                b"|$Lock EXTENDEDPROTOCOLABCABCABCABCABCABC Pk=scripted|"
                                b"$Supports ADCGet TTHF |$Direction Upload 1|")
        while True:
            command = connection.next_command(LOGIN_SECONDS)
            if command is None:
                raise OSError("no $Lock from the engine")
            if command.startswith(b"$Lock "):
                with self.cond:
                    self.greeted_at.append(time.monotonic())
                lock = command[len(b"$Lock "):].split(b" Pk=", 1)[0]
                connection.sock.sendall(b"$Key " + lock2key(lock) + b"|")
                return

    def answer_request(self, connection, command):
        found = ADCGET.match(command)
        shared = self.files.get(found.group(1).decode()) if found else None
        if not shared:
            with self.cond:
                self.bad_requests.append(command)
            connection.sock.sendall(b"$Error File Not Available|")
            return
        start, length = int(found.group(2)), int(found.group(3))
        if length < 0:
            length = shared.size - start
        if start < 0 or length <= 0 or start + length > shared.size:
            with self.cond:
                self.bad_requests.append(command)
            connection.sock.sendall(b"$Error File Not Available|")
            return
        with self.cond:
            self.requests.setdefault(shared.tth, []).append((start, length))
        if not self.wait_until_answerable(connection, shared.tth, start, length):
            return
        connection.sock.sendall(b"$ADCSND file TTH/%s %d %d|" % (shared.tth.encode(), start, length))
        for offset in range(start, start + length, BLOCK):
            block = self.block_to_send(shared, offset, min(BLOCK, start + length - offset))
            self.wait_for_rate(len(block))
            connection.sock.sendall(block)
            with self.cond:
                self.sent_bytes[shared.tth] += len(block)
        with self.cond:
            self.served.setdefault(shared.tth, []).append((start, length))

    def wait_until_answerable(self, connection, tth, start, length):
        """Holds the request while the test says so; False when the peer
        stops or the engine closes the connection meanwhile."""
        key = object()
        with self.cond:
            while not self.stopping:
                offset = self.hold_offsets.get(tth)
                if offset is None or start + length <= offset:
                    self.held.get(tth, {}).pop(key, None)
                    return True
                self.held.setdefault(tth, {})[key] = (start, length)
                self.cond.wait(HOLD_POLL_SECONDS)
                if connection.closed_by_other_side():
                    self.held[tth].pop(key, None)
                    return False
            return False

    def block_to_send(self, shared, offset, length):
        block = shared.data[offset:offset + length]
        with self.cond:
            wrong = self.corrupt_offsets.get(shared.tth)
            if wrong is None or not offset <= wrong < offset + length:
                return block
            del self.corrupt_offsets[shared.tth]
        at = wrong - offset
        return block[:at] + bytes([block[at] ^ 0xFF]) + block[at + 1:]

    def wait_for_rate(self, length):
        with self.cond:
            if self.rate is None:
                return
            self.rate_bytes += length
            due = self.rate_started + self.rate_bytes / self.rate
            while not self.stopping and time.monotonic() < due:
                self.cond.wait(due - time.monotonic())
