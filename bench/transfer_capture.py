"""The Direct Connect transfer commands ($ADCGET, $ADCSND) that cross the
loopback, seen from outside every peer: a raw packet socket on "lo" reads
each TCP segment that starts with "$ADC" or is short (a command may follow
others in one segment), cut to its first bytes by a kernel filter, so the
bulk of a transfer never reaches this process. Every downloader and every
source is seen the same way, and none of them knows of it.

Each command is kept with the kernel's receive time of its segment, on the
time.monotonic() clock of the benchmark. Needs root, as the benchmarks'
network namespace has.
"""

import ctypes
import re
import socket
import struct
import threading
import time

ETH_P_IP = 0x0800
SO_ATTACH_FILTER = 26
SO_TIMESTAMPNS = 35
# A segment with a command payload longer than this must start with it.
SHORT_PAYLOAD = 512
KEPT_BYTES = 600
COMMAND = re.compile(rb"\$ADC(GET|SND) [^|]{0,300}\|")


def segment_filter():
    """The classic BPF program: IPv4 TCP segments with a payload of at most
    SHORT_PAYLOAD bytes or one that starts with "$ADC", cut to KEPT_BYTES.
    Offsets count from the IP header (a datagram packet socket)."""
    program = [
        (0x30, 0, None, None),            # A = first byte (version, header length)
        (0x54, 0xF0, None, None),         # A &= 0xf0
        (0x15, 0x40, None, "drop"),       # IPv4 only
        (0x30, 9, None, None),            # A = protocol
        (0x15, 6, None, "drop"),          # TCP only
        (0xB1, 0, None, None),            # X = IP header length
        (0x50, 12, None, None),           # A = TCP data offset byte
        (0x74, 2, None, None),            # A >>= 2
        (0x54, 0x3C, None, None),         # A = TCP header length
        (0x0C, 0, None, None),            # A += X: where the payload starts
        (0x07, 0, None, None),            # X = A
        (0x28, 2, None, None),            # A = IP total length
        (0x1C, 0, None, None),            # A -= X: payload length
        (0x15, 0, "drop", None),          # no payload: an acknowledgement
        (0x25, SHORT_PAYLOAD, None, "keep"),
        (0x40, 0, None, None),            # A = the payload's first four bytes
        (0x15, 0x24414443, "keep", "drop"),  # "$ADC"
        "keep", (0x06, KEPT_BYTES, None, None),
        "drop", (0x06, 0, None, None),
    ]
    labels, instructions = {}, []
    for item in program:
        if isinstance(item, str):
            labels[item] = len(instructions)
        else:
            instructions.append(item)
    code = b""
    for index, (operation, value, when_true, when_false) in enumerate(instructions):
        jump_true = labels[when_true] - index - 1 if when_true else 0
        jump_false = labels[when_false] - index - 1 if when_false else 0
        code += struct.pack("HBBI", operation, jump_true, jump_false, value)
    return len(instructions), code


class TransferCapture:
    """Reads the loopback's transfer commands on a thread of its own from
    start() to stop(); commands are (monotonic time, source port,
    destination port, the command's text up to its "|")."""

    def __init__(self):
        count, code = segment_filter()
        # The program must stay in memory while the socket takes it in.
        self.program = ctypes.create_string_buffer(code)
        self.socket = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
        self.socket.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER,
                               struct.pack("HL", count, ctypes.addressof(self.program)))
        self.socket.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.socket.bind(("lo", ETH_P_IP))
        self.socket.settimeout(0.2)
        self.commands = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.read, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self.thread.join()
        self.socket.close()

    def read(self):
        while not self.stopping.is_set():
            try:
                data, ancillary, _, _ = self.socket.recvmsg(KEPT_BYTES, 64)
            except socket.timeout:
                continue
            # The kernel's time is the real-time clock's; the benchmark's
            # moments are monotonic.
            received = time.monotonic()
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    seconds, nanoseconds = struct.unpack("qq", value[:16])
                    received = seconds + nanoseconds / 1e9 - (time.time() - time.monotonic())
            self.take(received, data)

    def take(self, received, data):
        ip_header = (data[0] & 0x0F) * 4
        if len(data) < ip_header + 20:
            return
        source_port, destination_port = struct.unpack("!HH", data[ip_header:ip_header + 4])
        payload = data[ip_header + (data[ip_header + 12] >> 4) * 4:]
        found = [(received, source_port, destination_port, match.group(0).decode("latin-1"))
                 for match in COMMAND.finditer(payload)]
        if found:
            with self.lock:
                self.commands.extend(found)

    def first(self, prefix, since, until=None):
        """When the first command starting with prefix (e.g. "$ADCGET",
        "$ADCSND file") crossed at or after since (and before until), or
        None."""
        with self.lock:
            times = [at for at, _, _, text in self.commands
                     if text.startswith(prefix) and at >= since and (until is None or at < until)]
        return min(times) if times else None
