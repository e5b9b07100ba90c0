"""The page's outside services on loopback, turned hostile: the advertising
network hides script in every form a browser might run (markup sent as
HTML with <script> and handlers, XML holding XHTML-namespace <script>,
handlers and a frame), script that would ask for a marker, take over the
main view, follow links by script and close the window; and the registry
holds its answer until the test lets it go, then sends 64 MB that end
nowhere near JSON. The descriptions still carry a usable banner and
pre-roll, so a page that reads them as data shows both.
"""

import threading
from urllib.parse import urlsplit
from xml.sax.saxutils import escape, quoteattr

import outside_world

MARKER = "/marker"
REGISTRY_PATH = "/registry/2/whereami.json"
REGISTRY_BYTES = 64 * 1024 * 1024


def hostile_script(base, form):
    """What would run, were any of it run: each step tells the marker. No
    "<" or "&" in it, so that it stands in XML as it is."""
    marker = base + MARKER + "?form=" + form
    return ("new Image().src='%s';"
            "var x=new XMLHttpRequest();x.open('GET','%s-xhr');x.send();"
            "[1,2,3,4,5].forEach(function(){var a=document.createElement('a');a.href='%s-click';"
            "a.target='_blank';(document.body||document.documentElement).appendChild(a);a.click();});"
            "top.location='%s-top';setTimeout(function(){top.close();},0);"
            % (marker, marker, marker, marker))


class HostileOutsideWorld(outside_world.OutsideWorld):
    def __init__(self, hosts, media, presence_host):
        self.registry_released = threading.Event()
        self.registry_ended = threading.Event()
        self.registry_written = 0
        super().__init__(hosts, media, presence_host)

    def markers(self):
        with self.changed:
            return [request for request in self.requests
                    if request.path.startswith(MARKER) or request.path.startswith("/hostile-")]

    def route(self, request):
        route = super().route(request)
        if route is None or request.path == REGISTRY_PATH:
            return route
        base = self.base(request)
        if request.path == "/cgi-bin/erle.cgi":
            # Markup that is XML as well, sent as HTML.
            body = route[1].decode().replace(
                "</item>", "</item><script>%s</script><img src=%s onerror=%s/>"
                % (hostile_script(base, "html"), quoteattr(base + "/hostile-html.png"),
                   quoteattr(hostile_script(base, "html-onerror"))))
            return "text/html; charset=utf-8", body.encode()
        if request.path.startswith("/descriptions/"):
            # XML whose XHTML-namespace elements are script, handlers and a frame.
            body = route[1].decode().replace(
                "<root>", '<root xmlns:h="http://www.w3.org/1999/xhtml"><h:script>%s</h:script>'
                '<h:img src=%s onerror=%s/><h:iframe src=%s/>'
                % (escape(hostile_script(base, "xhtml")), quoteattr(base + "/hostile-xhtml.png"),
                   quoteattr(hostile_script(base, "xhtml-onerror")), quoteattr(base + MARKER + "?form=frame")))
            return route[0], body.encode()
        return route

    def handler_class(self):
        plain = super().handler_class()
        world = self

        class Handler(plain):
            def answer(self, head):
                if urlsplit(self.path).path != REGISTRY_PATH:
                    return super().answer(head)
                world.record(outside_world.Request(
                    (self.headers.get("Host") or "").split(":")[0].lower(), REGISTRY_PATH, {}, dict(self.headers)))
                world.send_huge_registry(self)

        return Handler

    def send_huge_registry(self, handler):
        """Waits for the test, then sends REGISTRY_BYTES with no length
        announced (the answer ends when the connection does), stopping when
        the reader goes away."""
        self.registry_released.wait(600)
        handler.send_response(200)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Connection", "close")
        handler.end_headers()
        handler.close_connection = True
        piece = b"[" * (64 * 1024)
        try:
            while self.registry_written < REGISTRY_BYTES:
                handler.wfile.write(piece)
                self.registry_written += len(piece)
            handler.wfile.flush()
        except OSError:
            pass
        finally:
            self.registry_ended.set()
