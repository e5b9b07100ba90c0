"""Downloaders of the engine's file list, written here on plain sockets,
and the large share they ask about: the file list tests of the host program
(tests/uploads) use them.

A downloader connects to the engine's client-to-client port from a given
loopback address, does the NMDC handshake as the side that downloads and
sends its requests at once; what it reads is up to its caller.
"""

import os
import random
import socket
import string

from child_processes import BenchError

# Every connect, send and read of a downloader is bounded by this.
SOCKET_SECONDS = 120


def make_share(folder, files, folders):
    """`files` one-byte files in `folders` sub-folders of folder, whose
    names (random words, about 280 bytes of list per file, compressing
    about 10:1) make a list of about 5.6 MB per 20,000 files. The share's
    size is their count. Returns the files' paths below folder."""
    words = random.Random(1)
    vocabulary = ["".join(words.choice(string.ascii_lowercase) for _ in range(words.randint(3, 9)))
                  for _ in range(3000)]
    made = []
    for f in range(folders):
        sub = " ".join(words.choice(vocabulary) for _ in range(4))
        os.makedirs(os.path.join(folder, sub))
        for n in range(files // folders):
            name = "%04d %s.mp3" % (n, " ".join(words.choice(vocabulary) for _ in range(28)))
            with open(os.path.join(folder, sub, name), "wb") as out:
                out.write(b"x")
            made.append(sub + "/" + name)
    return made


def handshake(nick):
    return ("$MyNick %s|$Lock EXTENDEDPROTOCOLABCABCABCABCABCABC Pk=peer|$Supports ADCGet TTHF XmlBZList |"
            "$Direction Download 30000|$Key peerkey|" % nick).encode()


def downloader(port, source, nick, requests):
    """A connection from the source address that does the handshake and
    sends the requests."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(SOCKET_SECONDS)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    sock.sendall(handshake(nick) + requests)
    return sock


def read_answer(sock, name):
    """The engine's handshake and its "$ADCSND file <name> 0 <bytes>|": the
    number of bytes it announced, and the bytes of the list that came with
    it."""
    received = b""
    marker = b"$ADCSND file %s 0 " % name.encode()
    while True:
        at = received.find(marker)
        end = received.find(b"|", at) if at >= 0 else -1
        if end >= 0:
            return int(received[at + len(marker):end]), received[end + 1:]
        chunk = sock.recv(65536)
        if not chunk:
            raise BenchError("the engine closed before answering %s: %r" % (name, received[-200:]))
        received += chunk


def fetch_list(port, name, nick="reader"):
    """The whole list, read by a downloader that asks for it once."""
    with downloader(port, "127.0.0.1", nick, b"$ADCGET file %s 0 -1|" % name.encode()) as sock:
        size, data = read_answer(sock, name)
        parts = [data]
        got = len(data)
        while got < size:
            chunk = sock.recv(min(1 << 20, size - got))
            if not chunk:
                raise BenchError("the engine closed after %d of the %d bytes of %s" % (got, size, name))
            parts.append(chunk)
            got += len(chunk)
        return b"".join(parts)
