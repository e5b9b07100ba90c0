#!/usr/bin/python3
"""Tests of the NMDC test hub: its protocol, its control port, and a real
Direct Connect client logging into it.

    hub_test.py protocol     the hub against raw NMDC clients
    hub_test.py real-client  microdc2 logs in and chats; exit 77 (skipped)
                             when microdc2 is not installed
"""

import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, HERE)
import hub  # noqa: E402

TIMEOUT = 15.0
MICRODC2 = "/usr/bin/microdc2"
SKIPPED = 77


class HubProcess:
    """The hub as its own process on loopback ports, with its control port."""

    def __init__(self, *args):
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "hub.py"), "--max-lifetime", "120", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.port = self._read_port("port")
        control_port = self._read_port("control")
        self.control_socket = socket.create_connection(("127.0.0.1", control_port), timeout=TIMEOUT)
        self.control_file = self.control_socket.makefile("rb")

    def _read_port(self, word):
        line = self.process.stdout.readline().decode().split()
        if len(line) != 2 or line[0] != word:
            raise RuntimeError("hub did not start: %r" % line)
        return int(line[1])

    def control(self, command):
        """Sends one control command; returns its answer lines."""
        self.control_socket.sendall(command.encode("latin-1") + b"\n")
        lines = []
        multi = command.split()[0] in ("conns", "log")
        while True:
            line = self.control_file.readline().decode("latin-1").rstrip("\n")
            if not line:
                raise RuntimeError("control connection closed")
            if not multi or line == "end":
                return lines + ([line] if not multi else [])
            lines.append(line)

    def received(self, who):
        return [bytes.fromhex(l.split()[1]) for l in self.control("log " + who) if l.startswith("in ")]

    def stop(self):
        try:
            self.control("quit")
        except (OSError, RuntimeError):
            pass
        self.control_socket.close()
        try:
            self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


class Client:
    """A raw NMDC client connection; keeps every command it received."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buffer = b""
        self.commands = []

    def send(self, data: bytes):
        self.sock.sendall(data)

    def _read_some(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.sock], [], [], left)
        if not ready:
            return False
        chunk = self.sock.recv(65536)
        if not chunk:
            self.commands.append(None)  # end of stream
            return False
        self.buffer += chunk
        while b"|" in self.buffer:
            command, _, self.buffer = self.buffer.partition(b"|")
            self.commands.append(command + b"|")
        return True

    def wait_for(self, prefix: bytes):
        """The first received command starting with prefix, waiting for it."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            for command in self.commands:
                if command is not None and command.startswith(prefix):
                    return command
            if not self._read_some(deadline):
                raise AssertionError("no %r; got %r" % (prefix, self.commands))

    def wait_closed(self):
        deadline = time.monotonic() + TIMEOUT
        while None not in self.commands:
            if not self._read_some(deadline) and None not in self.commands:
                raise AssertionError("connection still open; got %r" % self.commands)

    def login(self, nick: bytes, password: bytes = None, myinfo=True):
        lock = self.wait_for(b"$Lock ")[6:].split(b" ")[0]
        self.send(b"$Supports NoHello UserIP2|$Key " + hub.lock2key(lock) + b"|$ValidateNick " + nick + b"|")
        if password is not None:
            self.wait_for(b"$GetPass|")
            self.send(b"$MyPass " + password + b"|")
        self.wait_for(b"$Hello " + nick + b"|")
        if myinfo:
            self.send(b"$Version 1,0091|$GetNickList|" + self.myinfo(nick))
            self.wait_for(self.myinfo(nick))

    @staticmethod
    def myinfo(nick: bytes) -> bytes:
        return b"$MyINFO $ALL " + nick + b" <t V:1,M:P,H:1/0/0,S:2>$ $100\x01$$42$|"

    def close(self):
        self.sock.close()


class HubProtocolTest(unittest.TestCase):
    def setUp(self):
        self.hub = HubProcess("--password", "guarded:secret", "--op", "boss")
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        self.hub.stop()

    def client(self, nick=None, **login):
        client = Client(self.hub.port)
        self.clients.append(client)
        if nick is not None:
            client.login(nick, **login)
        return client

    def test_login_sequence(self):
        client = self.client()
        lock_command = client.wait_for(b"$Lock ")
        self.assertTrue(lock_command.startswith(b"$Lock EXTENDEDPROTOCOL"))
        self.assertIn(b" Pk=", lock_command)
        client.wait_for(b"$HubName VelmoTestHub|")
        client.login(b"alice")
        client.wait_for(b"$Supports NoHello UserIP2|")
        client.wait_for(b"$UserIP alice 127.0.0.1|")
        # Listed once its $MyINFO is in.
        client.wait_for(b"$NickList |")
        client.commands.clear()
        client.send(b"$GetNickList|")
        client.wait_for(b"$NickList alice$$|")
        client.wait_for(b"$OpList |")
        client.wait_for(Client.myinfo(b"alice"))
        self.assertEqual(self.hub.control("online alice 5"), ["ok"])

    def test_wrong_key_closes(self):
        client = self.client()
        client.wait_for(b"$Lock ")
        client.send(b"$Key wrong|$ValidateNick bob|")
        client.wait_closed()
        self.assertNotIn(b"$Hello bob|", client.commands)

    def test_taken_nick_is_denied(self):
        self.client(b"alice")
        second = self.client()
        lock = second.wait_for(b"$Lock ")[6:].split(b" ")[0]
        second.send(b"$Key " + hub.lock2key(lock) + b"|$ValidateNick alice|")
        second.wait_for(b"$ValidateDenide alice|")
        second.wait_closed()

    def test_password(self):
        self.client(b"guarded", password=b"secret")
        wrong = self.client()
        lock = wrong.wait_for(b"$Lock ")[6:].split(b" ")[0]
        wrong.send(b"$Key " + hub.lock2key(lock) + b"|$ValidateNick intruder|")
        wrong.wait_for(b"$Hello intruder|")  # no password needed for others
        third = self.client()
        lock = third.wait_for(b"$Lock ")[6:].split(b" ")[0]
        self.hub.control("drop guarded")
        third.send(b"$Key " + hub.lock2key(lock) + b"|$ValidateNick guarded|")
        third.wait_for(b"$GetPass|")
        third.send(b"$MyPass nope|")
        third.wait_for(b"$BadPass|")
        third.wait_closed()

    def test_nick_list_and_infos(self):
        alice = self.client(b"alice")
        boss = self.client(b"boss")
        alice.wait_for(Client.myinfo(b"boss"))  # broadcast
        alice.wait_for(b"$OpList boss$$|")
        late = self.client(b"late", myinfo=False)
        late.send(b"$GetNickList|")
        late.wait_for(b"$NickList alice$$boss$$|")
        late.wait_for(b"$OpList boss$$|")
        late.wait_for(Client.myinfo(b"alice"))
        late.send(b"$GetINFO boss late|")
        self.assertEqual(late.wait_for(Client.myinfo(b"boss")), Client.myinfo(b"boss"))
        boss.close()
        alice.wait_for(b"$Quit boss|")

    def test_search_relay_and_result_routing(self):
        alice = self.client(b"alice")
        bob = self.client(b"bob")
        alice.send(b"$Search Hub:alice F?T?0?1?foo$bar|")
        bob.wait_for(b"$Search Hub:alice F?T?0?1?foo$bar|")
        bob.send(b"$SR bob dir\\foo bar.avi\x054096 2/5\x05TTH:ABC (127.0.0.1:411)\x05alice|")
        self.assertEqual(alice.wait_for(b"$SR bob "),
                         b"$SR bob dir\\foo bar.avi\x054096 2/5\x05TTH:ABC (127.0.0.1:411)|")
        self.assertFalse(any(c and c.startswith(b"$Search ") for c in alice.commands))

    def test_search_echo(self):
        self.hub.stop()
        self.hub = HubProcess("--echo-search")
        alice = self.client(b"alice")
        alice.send(b"$Search 127.0.0.1:5000 F?F?0?9?TTH:ABC|")
        alice.wait_for(b"$Search 127.0.0.1:5000 F?F?0?9?TTH:ABC|")

    def test_connection_requests_and_private_messages(self):
        alice = self.client(b"alice")
        bob = self.client(b"bob")
        alice.send(b"$ConnectToMe bob 127.0.0.1:4000|")
        bob.wait_for(b"$ConnectToMe bob 127.0.0.1:4000|")
        bob.send(b"$RevConnectToMe bob alice|")
        alice.wait_for(b"$RevConnectToMe bob alice|")
        alice.send(b"$To: bob From: alice $<alice> hi there|")
        bob.wait_for(b"$To: bob From: alice $<alice> hi there|")
        bob.send(b"<bob> hello all|")
        alice.wait_for(b"<bob> hello all|")
        bob.wait_for(b"<bob> hello all|")

    def test_control_port(self):
        alice = self.client(b"alice")
        self.assertEqual(self.hub.control("send alice " + b"$ForceMove h:1|".hex()), ["ok"])
        alice.wait_for(b"$ForceMove h:1|")
        self.assertEqual(self.hub.control("wait alice " + b"$Version".hex() + " 5"), ["ok"])
        received = self.hub.received("alice")
        self.assertIn(b"$ValidateNick alice|", received)
        self.assertIn(Client.myinfo(b"alice"), received)
        conns = self.hub.control("conns")
        self.assertIn("conn 1 alice online", conns)
        self.assertEqual(self.hub.control("send nobody 00"), ["err no such connection"])
        self.assertEqual(self.hub.control("drop alice"), ["ok"])
        alice.wait_closed()
        self.assertEqual(self.hub.control("wait alice " + b"$Nothing".hex() + " 0.1"), ["timeout"])

    def test_lock_override(self):
        self.assertEqual(self.hub.control("lock " + b"AAAAAAAAAAAAAAAAAAAA".hex()), ["ok"])
        client = self.client()
        self.assertEqual(client.wait_for(b"$Lock "), b"$Lock AAAAAAAAAAAAAAAAAAAA Pk=velmohub|")
        client.login(b"escaped")  # a key of 19 escapes

    def test_key_mode(self):
        out = subprocess.run([sys.executable, os.path.join(HERE, "hub.py"), "--key", b"AB".hex(), "41"],
                             capture_output=True, timeout=TIMEOUT)
        self.assertEqual(out.returncode, 2)
        self.assertEqual(out.stdout.decode().split(), [hub.lock2key(b"AB").hex(), "invalid"])


class ForceMoveHubTest(unittest.TestCase):
    def test_every_login_is_redirected_to_the_hub_itself(self):
        server = HubProcess("--force-move", "self")
        try:
            for nick in (b"first", b"second"):
                client = Client(server.port)
                try:
                    client.login(nick, myinfo=False)
                    client.wait_for(b"$ForceMove 127.0.0.1:%d|" % server.port)
                finally:
                    client.close()
        finally:
            server.stop()


class RealClientTest(unittest.TestCase):
    """microdc2 is driven through its command prompt on a pipe. It is only
    told to connect to the hub on 127.0.0.1, runs passive, and its HOME and
    folders are a fresh temporary folder, so no setting of the machine or
    the user can make it contact anything else."""

    def setUp(self):
        self.hub = HubProcess()
        self.home = tempfile.mkdtemp(prefix="velmo-microdc2-")
        for folder in ("share", "download", "listing"):
            os.mkdir(os.path.join(self.home, folder))
        with open(os.path.join(self.home, "share", "song.mp3"), "wb") as f:
            f.write(b"x" * 1000)
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "LANG": "C", "TERM": "dumb"}
        self.client = subprocess.Popen([MICRODC2, "--no-config"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=env, cwd=self.home)

    def tearDown(self):
        try:
            self.command("exit")
            self.client.stdin.close()
            self.client.wait(timeout=TIMEOUT)
        except (OSError, subprocess.TimeoutExpired):
            self.client.kill()
            self.client.wait()
        self.hub.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def command(self, line):
        self.client.stdin.write(line.encode() + b"\n")
        self.client.stdin.flush()

    def test_logs_in_chats_and_answers(self):
        home = self.home
        self.command("set active 0")
        self.command("set nick realpeer")
        self.command("set sharedir " + os.path.join(home, "share"))
        self.command("set downloaddir " + os.path.join(home, "download"))
        self.command("set listingdir " + os.path.join(home, "listing"))
        self.command("connect 127.0.0.1:%d" % self.hub.port)
        self.assertEqual(self.hub.control("online realpeer %d" % TIMEOUT), ["ok"])
        received = self.hub.received("realpeer")
        # The hub closes a connection whose $Key does not match its own
        # lock-to-key, so getting online proves the two agree.
        self.assertTrue(any(c.startswith(b"$Key ") for c in received))
        self.assertIn(b"$ValidateNick realpeer|", received)
        self.assertTrue(any(c.startswith(b"$MyINFO $ALL realpeer ") for c in received))

        watcher = Client(self.hub.port)
        try:
            watcher.login(b"watcher")
            self.command("say hello from a real client")
            watcher.wait_for(b"<realpeer> hello from a real client|")
            self.command("msg watcher private words")
            watcher.wait_for(b"$To: watcher From: realpeer $<realpeer> private words|")
            watcher.send(b"$RevConnectToMe watcher realpeer|")
            # Both passive: the client answers with its own request.
            self.assertEqual(self.hub.control("wait realpeer " + b"$RevConnectToMe realpeer watcher".hex() + " 5"),
                             ["ok"])
            # The client's passive search is relayed to the other users.
            self.command("search song")
            watcher.wait_for(b"$Search Hub:realpeer ")
        finally:
            watcher.close()


def main():
    which = sys.argv[1] if len(sys.argv) > 1 else "protocol"
    if which == "real-client":
        if not os.access(MICRODC2, os.X_OK):
            print("skipped: %s is not installed (Debian package microdc2)" % MICRODC2)
            return SKIPPED
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(RealClientTest)
    else:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(HubProtocolTest)
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(ForceMoveHubTest))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
