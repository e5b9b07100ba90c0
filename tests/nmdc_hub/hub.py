#!/usr/bin/python3
"""A small NMDC hub for tests. Standard library only; listens on 127.0.0.1.

It keeps its own lock-to-key, independent of the engine's, so tests can
cross-check the two.

    hub.py [--port N] [--control-port N] [--password NICK:PASS] [--op NICK]
           [--echo-search] [--no-user-ip] [--hub-name NAME]
           [--max-lifetime SECONDS] [--force-move HOST[:PORT]|self]
    hub.py --key LOCK_HEX [LOCK_HEX ...]

With --force-move every user who logs in gets a $ForceMove to that address
right after its $Hello ("self": this hub's own 127.0.0.1 address).

The hub prints "port <n>" and "control <n>" as its first two stdout lines.
The control port takes one command per line and answers with lines:

    conns                       "conn <id> <nick|-> <state>" lines, then "end"
    send <who> <hex>            writes raw bytes to a connection; "ok"
    drop <who>                  closes a connection; "ok"
    log <who>                   "in <hex>" (each command received, with its
                                "|") and "out <hex>" (each write) lines,
                                then "end"
    wait <who> <hex> <seconds>  waits until <who> sent a command that starts
                                with those bytes; "ok" or "timeout"
    online <nick> <seconds>     waits until <nick> has sent its $MyINFO
    lock <hex>                  the lock text for connections made later
    quit                        stops the hub; "ok"

<who> is a nick (its latest connection) or "#<id>". Errors answer "err <why>".
"""

import argparse
import asyncio
import random
import sys

KEY_ESCAPED = (0, 5, 36, 96, 124, 126)
MAX_UNPARSED = 64 * 1024
LOCK_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_"
HUB_FEATURES = {b"NoHello", b"NoGetINFO", b"UserIP2"}


def lock2key(lock: bytes) -> bytes:
    """The NMDC key for a lock (up to its first zero byte)."""
    lock = lock.split(b"\0", 1)[0]
    n = len(lock)
    if n < 2:
        raise ValueError("lock shorter than two bytes")
    key = [lock[0] ^ lock[n - 1] ^ lock[n - 2] ^ 5]
    key += [lock[i] ^ lock[i - 1] for i in range(1, n)]
    out = bytearray()
    for byte in key:
        byte = ((byte << 4) | (byte >> 4)) & 0xFF
        if byte in KEY_ESCAPED:
            out += b"/%%DCN%03d%%/" % byte
        else:
            out.append(byte)
    return bytes(out)


class Connection:
    def __init__(self, hub, ident, writer):
        self.hub = hub
        self.ident = ident
        self.writer = writer
        self.nick = None
        self.state = "key"  # key, nick, pass, hello, online, closed
        self.lock = hub.next_lock()
        self.features = set()
        self.myinfo = None
        self.log = []
        self.changed = asyncio.Event()

    def send(self, data: bytes):
        if self.state == "closed":
            return
        self.log.append(("out", data))
        self.writer.write(data)

    def record(self, command: bytes):
        self.log.append(("in", command))
        self.changed.set()

    def close(self):
        if self.state != "closed":
            self.state = "closed"
            self.writer.close()
            self.changed.set()


class Hub:
    def __init__(self, args):
        self.args = args
        self.passwords = dict(p.split(":", 1) for p in args.password)
        self.operators = set(args.op)
        self.connections = {}
        self.users = {}  # nick -> validated Connection
        self.next_id = 1
        self.lock_override = None
        self.stopped = asyncio.Event()
        self.port = 0  # known once the client listener is bound

    def next_lock(self) -> bytes:
        if self.lock_override is not None:
            return self.lock_override
        tail = bytes(random.choice(LOCK_ALPHABET) for _ in range(random.randint(20, 60)))
        return b"EXTENDEDPROTOCOL" + tail

    def online(self):
        return [c for c in self.users.values() if c.state == "online"]

    def broadcast(self, data: bytes, skip=None):
        for conn in self.online():
            if conn is not skip:
                conn.send(data)

    # --- client connections -------------------------------------------------

    async def serve_client(self, reader, writer):
        conn = Connection(self, self.next_id, writer)
        self.next_id += 1
        self.connections[conn.ident] = conn
        conn.send(b"$Lock " + conn.lock + b" Pk=velmohub|")
        conn.send(b"$HubName " + self.args.hub_name.encode() + b"|")
        buffer = b""
        try:
            while conn.state != "closed":
                chunk = await reader.read(65536)
                if not chunk:
                    break
                buffer += chunk
                while b"|" in buffer and conn.state != "closed":
                    command, _, buffer = buffer.partition(b"|")
                    conn.record(command + b"|")
                    self.handle(conn, command)
                if len(buffer) > MAX_UNPARSED:
                    break
        except (ConnectionError, OSError):
            pass
        finally:
            self.disconnected(conn)

    def disconnected(self, conn):
        was_online = conn.state == "online"
        conn.close()
        if conn.nick is not None and self.users.get(conn.nick) is conn:
            del self.users[conn.nick]
            if was_online:
                self.broadcast(b"$Quit " + conn.nick + b"|")

    def handle(self, conn, command: bytes):
        if not command:
            return
        if not command.startswith(b"$"):
            self.chat(conn, command)
            return
        name, _, rest = command[1:].partition(b" ")
        handler = LOGIN_HANDLERS.get(name) or SESSION_HANDLERS.get(name)
        if handler is None:
            return
        if name in SESSION_HANDLERS and conn.state not in ("hello", "online"):
            return
        handler(self, conn, rest)

    def on_supports(self, conn, rest):
        conn.features = set(rest.split())
        common = sorted(conn.features & HUB_FEATURES)
        if common:
            conn.send(b"$Supports " + b" ".join(common) + b"|")

    def on_key(self, conn, rest):
        if conn.state != "key":
            return
        if rest != lock2key(conn.lock):
            conn.close()
            return
        conn.state = "nick"

    def on_validate_nick(self, conn, nick):
        if conn.state != "nick":
            conn.close()
            return
        if not nick or b" " in nick or b"$" in nick or nick in self.users:
            conn.send(b"$ValidateDenide " + nick + b"|")
            conn.close()
            return
        conn.nick = nick
        self.users[nick] = conn
        if nick.decode("latin-1") in self.passwords:
            conn.state = "pass"
            conn.send(b"$GetPass|")
            return
        self.welcome(conn)

    def on_my_pass(self, conn, password):
        if conn.state != "pass":
            return
        if password.decode("latin-1") != self.passwords[conn.nick.decode("latin-1")]:
            conn.send(b"$BadPass|")
            conn.close()
            return
        self.welcome(conn)

    def welcome(self, conn):
        conn.state = "hello"
        if conn.nick.decode("latin-1") in self.operators:
            conn.send(b"$LogedIn " + conn.nick + b"|")
        conn.send(b"$Hello " + conn.nick + b"|")
        if not self.args.no_user_ip:
            conn.send(b"$UserIP " + conn.nick + b" 127.0.0.1|")
        if self.args.force_move:
            conn.send(b"$ForceMove " + self.force_move_target() + b"|")

    def force_move_target(self) -> bytes:
        if self.args.force_move == "self":
            return b"127.0.0.1:%d" % self.port
        return self.args.force_move.encode("latin-1")

    def on_version(self, conn, rest):
        pass

    def on_get_nick_list(self, conn, rest):
        nicks = [c.nick for c in self.online()]
        conn.send(b"$NickList " + b"".join(n + b"$$" for n in nicks) + b"|")
        ops = [n for n in nicks if n.decode("latin-1") in self.operators]
        conn.send(b"$OpList " + b"".join(n + b"$$" for n in ops) + b"|")
        for other in self.online():
            conn.send(other.myinfo)

    def on_get_info(self, conn, rest):
        target = self.users.get(rest.split(b" ", 1)[0])
        if target is not None and target.myinfo is not None:
            conn.send(target.myinfo)

    def on_my_info(self, conn, rest):
        parts = rest.split(b" ", 2)
        if len(parts) < 2 or parts[1] != conn.nick:
            return
        conn.myinfo = b"$MyINFO " + rest + b"|"
        if conn.state == "hello":
            conn.state = "online"
            if conn.nick.decode("latin-1") in self.operators:
                self.broadcast(b"$OpList " + conn.nick + b"$$|")
        self.broadcast(conn.myinfo)

    def on_search(self, conn, rest):
        data = b"$Search " + rest + b"|"
        self.broadcast(data, skip=None if self.args.echo_search else conn)

    def on_sr(self, conn, rest):
        body, separator, target = rest.rpartition(b"\x05")
        if not separator:
            return
        self.route(target, b"$SR " + body + b"|")

    def on_connect_to_me(self, conn, rest):
        self.route(rest.split(b" ", 1)[0], b"$ConnectToMe " + rest + b"|")

    def on_rev_connect_to_me(self, conn, rest):
        parts = rest.split(b" ")
        if len(parts) == 2 and parts[0] == conn.nick:
            self.route(parts[1], b"$RevConnectToMe " + rest + b"|")

    def on_to(self, conn, rest):
        self.route(rest.split(b" ", 1)[0], b"$To: " + rest + b"|")

    def on_quit(self, conn, rest):
        conn.close()

    def chat(self, conn, command):
        if conn.state in ("hello", "online") and command.startswith(b"<" + conn.nick + b">"):
            self.broadcast(command + b"|")

    def route(self, nick, data: bytes):
        target = self.users.get(nick)
        if target is not None:
            target.send(data)

    # --- control interface --------------------------------------------------

    def find(self, who: str):
        if who.startswith("#"):
            return self.connections.get(int(who[1:]))
        nick = who.encode("latin-1")
        matches = [c for c in self.connections.values() if c.nick == nick]
        return matches[-1] if matches else None

    async def serve_control(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                for answer in await self.control(line.decode("latin-1").split()):
                    writer.write(answer.encode("latin-1") + b"\n")
                await writer.drain()
        except (ConnectionError, OSError, ValueError):
            pass
        finally:
            writer.close()

    async def control(self, words):
        if not words:
            return ["err empty"]
        verb, args = words[0], words[1:]
        if verb == "conns":
            return [
                "conn %d %s %s" % (c.ident, (c.nick or b"-").decode("latin-1"), c.state)
                for c in self.connections.values()
            ] + ["end"]
        if verb == "lock" and len(args) == 1:
            self.lock_override = bytes.fromhex(args[0])
            return ["ok"]
        if verb == "quit":
            self.stopped.set()
            return ["ok"]
        if verb == "online" and len(args) == 2:
            return [await self.wait_online(args[0].encode("latin-1"), float(args[1]))]
        if verb == "wait" and len(args) == 3:
            return [await self.wait_command(args[0], bytes.fromhex(args[1]), float(args[2]))]
        conn = self.find(args[0]) if args else None
        if conn is None:
            return ["err no such connection"]
        if verb == "send" and len(args) == 2:
            conn.send(bytes.fromhex(args[1]))
            return ["ok"]
        if verb == "drop" and len(args) == 1:
            self.disconnected(conn)
            return ["ok"]
        if verb == "log" and len(args) == 1:
            return ["%s %s" % (direction, data.hex()) for direction, data in conn.log] + ["end"]
        return ["err unknown command"]

    async def wait_until(self, predicate, seconds):
        deadline = asyncio.get_running_loop().time() + seconds
        while not predicate():
            left = deadline - asyncio.get_running_loop().time()
            if left <= 0:
                return "timeout"
            await asyncio.sleep(min(left, 0.02))
        return "ok"

    async def wait_online(self, nick, seconds):
        return await self.wait_until(
            lambda: nick in self.users and self.users[nick].state == "online", seconds)

    async def wait_command(self, who, prefix, seconds):
        def sent():
            conn = self.find(who)
            return conn is not None and any(d == "in" and data.startswith(prefix) for d, data in conn.log)

        return await self.wait_until(sent, seconds)


LOGIN_HANDLERS = {
    b"Supports": Hub.on_supports,
    b"Key": Hub.on_key,
    b"ValidateNick": Hub.on_validate_nick,
    b"MyPass": Hub.on_my_pass,
}
SESSION_HANDLERS = {
    b"Version": Hub.on_version,
    b"GetNickList": Hub.on_get_nick_list,
    b"GetINFO": Hub.on_get_info,
    b"MyINFO": Hub.on_my_info,
    b"Search": Hub.on_search,
    b"SR": Hub.on_sr,
    b"ConnectToMe": Hub.on_connect_to_me,
    b"RevConnectToMe": Hub.on_rev_connect_to_me,
    b"To:": Hub.on_to,
    b"Quit": Hub.on_quit,
}


async def run(args):
    hub = Hub(args)
    clients = await asyncio.start_server(hub.serve_client, "127.0.0.1", args.port)
    control = await asyncio.start_server(hub.serve_control, "127.0.0.1", args.control_port)
    hub.port = clients.sockets[0].getsockname()[1]
    print("port %d" % hub.port)
    print("control %d" % control.sockets[0].getsockname()[1], flush=True)
    try:
        await asyncio.wait_for(hub.stopped.wait(), timeout=args.max_lifetime)
    except asyncio.TimeoutError:
        pass
    clients.close()
    control.close()
    for conn in list(hub.connections.values()):
        conn.close()


def main():
    parser = argparse.ArgumentParser(description="NMDC test hub (127.0.0.1 only)")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--password", action="append", default=[], metavar="NICK:PASS")
    parser.add_argument("--op", action="append", default=[], metavar="NICK")
    parser.add_argument("--echo-search", action="store_true")
    # As many hubs do for clients that do not ask: the user never learns
    # its own address from the hub.
    parser.add_argument("--no-user-ip", action="store_true")
    parser.add_argument("--hub-name", default="VelmoTestHub")
    parser.add_argument("--max-lifetime", type=float, default=900.0)
    parser.add_argument("--force-move", metavar="HOST[:PORT]|self")
    parser.add_argument("--key", nargs="+", metavar="LOCK_HEX")
    args = parser.parse_args()

    if args.key:
        status = 0
        for lock_hex in args.key:
            try:
                print(lock2key(bytes.fromhex(lock_hex)).hex())
            except ValueError:
                print("invalid")
                status = 2
        return status
    asyncio.run(run(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
