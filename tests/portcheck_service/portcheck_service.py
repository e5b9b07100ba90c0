#!/usr/bin/env python3
"""Port-check service stand-in for the engine tests.

Listens for HTTP/1.0 on 127.0.0.1 (any free port, printed as "port N"),
reads "GET /checkport/?proto=P&port=N&data=$PC%20D HTTP/1.0", answers 200
and closes, then sends "$PC D|" back to the target address: over a new TCP
connection for "tcp", as one UDP datagram for "udp". Each request line is
printed as "request <line>", each answer sent as "sent <proto> <port>".

Modes (--mode for both protocols, --tcp/--udp for one):
  ok      send the data back at once
  drop    send nothing
  delay   send it after --delay seconds
  wrong   send other data of the same length
  refuse  (--mode only) keep the port bound without listening: every
          connect is refused

The process ends when its standard input closes or after --max-lifetime.
Loopback only: the target must be a loopback address.
"""

import argparse
import ipaddress
import socket
import sys
import threading
import time
import urllib.parse

MODES = ("ok", "drop", "delay", "wrong", "refuse")
MAX_REQUEST = 8192
READ_TIMEOUT = 5.0

out_lock = threading.Lock()


def say(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def parse_request(head):
    """(proto, port, data) from the request head, or None."""
    line = head.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    if len(parts) != 3 or parts[0] != "GET" or not parts[2].startswith("HTTP/"):
        return line, None
    target = urllib.parse.urlsplit(parts[1])
    if target.path != "/checkport/":
        return line, None
    query = urllib.parse.parse_qs(target.query, keep_blank_values=True)
    try:
        proto = query["proto"][0]
        port = int(query["port"][0])
        data = query["data"][0]
    except (KeyError, ValueError, IndexError):
        return line, None
    if proto not in ("tcp", "udp") or not 0 < port < 65536 or not data.startswith("$PC "):
        return line, None
    return line, (proto, port, data[4:])


def read_head(conn):
    conn.settimeout(READ_TIMEOUT)
    head = b""
    while b"\r\n\r\n" not in head and len(head) < MAX_REQUEST:
        chunk = conn.recv(1024)
        if not chunk:
            break
        head += chunk
    return head


def send_back(target, proto, port, data):
    command = ("$PC " + data + "|").encode("latin-1")
    try:
        if proto == "tcp":
            with socket.create_connection((target, port), timeout=READ_TIMEOUT) as back:
                back.sendall(command)
                # Let the engine read it before the connection goes.
                back.shutdown(socket.SHUT_WR)
                back.settimeout(1.0)
                try:
                    back.recv(1024)
                except OSError:
                    pass
        else:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as back:
                back.sendto(command, (target, port))
        say("sent %s %d" % (proto, port))
    except OSError as error:
        say("failed %s %d %s" % (proto, port, error))


def wrong_data(data):
    return "".join("x" if c != "x" else "y" for c in data)


def serve_one(conn, args):
    with conn:
        try:
            head = read_head(conn)
        except OSError:
            return
        line, request = parse_request(head)
        say("request " + line)
        if request is None:
            conn.sendall(b"HTTP/1.0 400 Bad Request\r\n\r\n")
            return
        proto, port, data = request
        mode = getattr(args, proto) or args.mode
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")
    if mode == "ok":
        send_back(args.target, proto, port, data)
    elif mode == "wrong":
        send_back(args.target, proto, port, wrong_data(data))
    elif mode == "delay":
        time.sleep(args.delay)
        send_back(args.target, proto, port, data)


def accept_loop(listener, args):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=serve_one, args=(conn, args), daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--mode", choices=MODES, default="ok")
    parser.add_argument("--tcp", choices=MODES[:-1])
    parser.add_argument("--udp", choices=MODES[:-1])
    parser.add_argument("--delay", type=float, default=6.0)
    parser.add_argument("--target", default="127.0.0.1")
    parser.add_argument("--max-lifetime", type=float, default=300.0)
    args = parser.parse_args()
    if not ipaddress.ip_address(args.target).is_loopback:
        parser.error("the target must be a loopback address")

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    if args.mode != "refuse":
        listener.listen(16)
        threading.Thread(target=accept_loop, args=(listener, args), daemon=True).start()
    say("port %d" % port)

    ended = threading.Event()

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except OSError:
            pass
        ended.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    ended.wait(args.max_lifetime)


if __name__ == "__main__":
    main()
