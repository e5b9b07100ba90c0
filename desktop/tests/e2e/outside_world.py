"""The outside services the page talks to, on 127.0.0.1: the advertising
network (banner descriptions, the media they name, counting pixels and
event reports), the registry that tells the pinger where to ping, and the
presence service it pings. One HTTP server per port the page's URLs name;
every request is recorded with the host it was sent to, so a test can check
what reached which service and in which order.
"""

import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit
from xml.sax.saxutils import escape

import byte_range_http

# One transparent pixel: the answer to counting pixels, events and pings.
PIXEL_GIF = bytes.fromhex("47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b")

# The counting fields the network hands out with a description; the event
# reports must carry them back.
COUNTING_FIELDS = {"ar_ntype": "7", "ar_bid": "21", "ar_sid": "333", "ar_bt": "54", "ar_ad": "4711",
                   "ar_nid": "5", "ar_rnd": "987654", "ar_sliceid": "6"}
COMPANY_ID = "4711"
PING_INTERVAL_SECONDS = 2


class Request:
    def __init__(self, host, path, query, headers):
        self.host = host
        self.path = path
        self.query = query
        self.headers = headers
        self.time = time.monotonic()

    def arg(self, name):
        return self.query.get(name, [None])[0]

    def __repr__(self):
        return "%s%s?%s" % (self.host, self.path, "&".join("%s=%s" % (k, v[0]) for k, v in self.query.items()))


class OutsideWorld:
    """hosts: {name: ports} (sandbox.outside_hosts, with the presence host);
    media: {file name: path} served under /media/ with byte ranges; the
    advertisement film is media["advert.mp4"], the banner image
    media["banner.png"]. The registry sends the pinger to presence_host,
    which must be one of hosts."""

    def __init__(self, hosts, media, presence_host):
        self.hosts = hosts
        self.media = media
        self.presence_host = presence_host
        self.requests = []
        self.changed = threading.Condition()
        self.servers = []
        for port in sorted({port for ports in hosts.values() for port in ports}):
            server = ThreadingHTTPServer(("127.0.0.1", port), self.handler_class())
            server.daemon_threads = True
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self.servers.append(server)

    def stop(self):
        for server in self.servers:
            server.shutdown()
            server.server_close()

    # ------------------------------------------------------------ recording

    def record(self, request):
        with self.changed:
            self.requests.append(request)
            self.changed.notify_all()

    def matching(self, path):
        with self.changed:
            return [request for request in self.requests if request.path == path]

    def wait_for(self, condition, seconds):
        """Waits until condition(requests) is true; returns its last value."""
        deadline = time.monotonic() + seconds
        with self.changed:
            while True:
                value = condition(list(self.requests))
                left = deadline - time.monotonic()
                if value or left <= 0:
                    return value
                self.changed.wait(left)

    def stage_reports(self):
        return [request for request in self.matching("/cgi-bin/event.cgi")]

    # ------------------------------------------------------------ answers

    def handler_class(self):
        world = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                self.answer(head=True)

            def do_GET(self):
                self.answer(head=False)

            def answer(self, head):
                parts = urlsplit(self.path)
                host = (self.headers.get("Host") or "").split(":")[0].lower()
                request = Request(host, parts.path, parse_qs(parts.query), dict(self.headers))
                world.record(request)
                route = world.route(request)
                if route is None:
                    self.send_bytes(404, "text/plain", b"not here\n", head)
                elif route[0] == "file":
                    self.send_file(route[1], route[2], head)
                else:
                    self.send_bytes(200, route[0], route[1], head)

            def send_bytes(self, status, content_type, body, head):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                if not head:
                    self.wfile.write(body)

            def send_file(self, path, content_type, head):
                byte_range_http.send_file(self, path, content_type, send_body=not head)

        return Handler

    def base(self, request):
        port = request.headers.get("Host", "").partition(":")[2]
        return "http://%s%s" % (request.host, ":" + port if port else "")

    def route(self, request):
        """(content type, body), ("file", path, content type) or None (404)."""
        path = request.path
        if path == "/cgi-bin/erle.cgi":
            return "text/xml; charset=utf-8", self.first_description(request)
        if path.startswith("/descriptions/"):
            return self.second_description(request, path[len("/descriptions/"):])
        if path in ("/cgi-bin/event.cgi", "/pixel", "/ping"):
            return "image/gif", PIXEL_GIF
        if path == "/registry/2/whereami.json":
            return "application/json", self.registry(request)
        if path.startswith("/media/") and path[len("/media/"):] in self.media:
            name = path[len("/media/"):]
            kind = "video/mp4" if name.endswith(".mp4") else "image/png"
            return "file", self.media[name], kind
        return None

    def first_description(self, request):
        """The network's item: where the second description is, and the
        counting fields. The pre-roll ("video") gets a film, the banner an image."""
        kind = "video" if request.arg("sz") == "video" else "banner"
        fields = dict(COUNTING_FIELDS,
                      ar_comppath=self.base(request) + "/descriptions/",
                      ar_name=kind + ".xml",
                      ar_cgihref=self.base(request) + "/click?custom=old&from=" + kind,
                      ar_adid=COMPANY_ID,
                      ar_zero_comppath=self.base(request) + "/media/")
        items = "".join("<%s>%s</%s>" % (name, escape(value), name) for name, value in fields.items())
        return ('<?xml version="1.0" encoding="utf-8"?>\n<multibanner><item>%s</item></multibanner>\n'
                % items).encode()

    def second_description(self, request, name):
        base = self.base(request)
        if name == "video.xml":
            content = ("<content_video><locationUrl>%s</locationUrl><duration>4</duration></content_video>"
                       % escape(base + "/media/advert.mp4"))
        elif name == "banner.xml":
            content = "<content_image><localUrl>banner.png</localUrl></content_image>"
        else:
            return None
        body = ('<?xml version="1.0" encoding="utf-8"?>\n<root><pixelCounter1>%s/pixel?of=%s</pixelCounter1>'
                '<pixelCounter2></pixelCounter2>%s</root>\n' % (escape(base), escape(name), content))
        return "text/xml; charset=utf-8", body.encode()

    def registry(self, request):
        presence = self.presence_url()
        return ('{"services": [{"type": "statistics", "apiVersions": [{"location": "http://127.0.0.1:9/"}]},'
                ' {"type": "pinger", "pingInterval": "%d", "apiVersions": [{"location": " %s "}]}]}'
                % (PING_INTERVAL_SECONDS, presence)).encode()

    def presence_url(self):
        """The ping address, with a query of its own (the ping's time stamp
        must join it with "&")."""
        port = sorted(self.hosts[self.presence_host])[0]
        return "http://%s%s/ping?app=velmo3" % (self.presence_host, "" if port == 80 else ":%d" % port)
