"""One file as a loopback HTTP server answers a media player: whole, or the
byte range asked for ("bytes=a-b", "a-", "-n"), since players start with a
range request and seek with more. Shared by the desktop's end-to-end tests
(the advertising network's films) and the playback benchmark (its clip).
"""

import os
import re

CHUNK = 256 * 1024


def send_file(handler, path, content_type, send_body=True):
    """Answers handler's request (an http.server.BaseHTTPRequestHandler in
    HTTP/1.1) with the file: 200 without a Range header, 206 with the range,
    416 for a range that is malformed or lies past the end. send_body False
    answers a HEAD."""
    size = os.path.getsize(path)
    first, last = 0, size - 1
    ranged = handler.headers.get("Range")
    if ranged:
        match = re.fullmatch(r"bytes=(\d*)-(\d*)", ranged.strip())
        if not match or not (match.group(1) or match.group(2)):
            refuse_range(handler, size)
            return
        if match.group(1):
            first = int(match.group(1))
            last = min(int(match.group(2)), size - 1) if match.group(2) else size - 1
        else:
            first = max(size - int(match.group(2)), 0)
        if first > last:
            refuse_range(handler, size)
            return
    handler.send_response(206 if ranged else 200)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Accept-Ranges", "bytes")
    handler.send_header("Content-Length", str(last - first + 1))
    if ranged:
        handler.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
    handler.end_headers()
    if send_body:
        send_file_part(handler, path, first, last - first + 1)


def refuse_range(handler, size):
    handler.send_response(416)
    handler.send_header("Content-Range", "bytes */%d" % size)
    handler.send_header("Content-Length", "0")
    handler.end_headers()


def send_file_part(handler, path, offset, count):
    # A player that seeks closes the connection in the middle of a body; the
    # connection is then done with, and that is no error.
    try:
        with open(path, "rb") as data:
            data.seek(offset)
            while count > 0:
                chunk = data.read(min(count, CHUNK))
                if not chunk:
                    break
                handler.wfile.write(chunk)
                count -= len(chunk)
    except (BrokenPipeError, ConnectionResetError):
        handler.close_connection = True
