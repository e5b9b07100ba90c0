#!/usr/bin/python3
"""CPU and frame rate of playing one 1280x720 H.264 + AAC clip (25 fps, made
with ffmpeg at run time) in a QtWebKit view under Xvfb, in the same run:
  (a) through the media-player plug-in (`<object type="application/x-fb-vlc">`
      with the parameters the page's player popup gives it, "windowless"
      "true" among them, a 1280x720 box, `play(url)` as the popup calls it);
  (b) through QtWebKit's own HTML5 `<video>` element (GStreamer) of the same
      clip in a box of the same size.
Both fetch the clip from one loopback HTTP server that serves byte ranges.
Goal: 25 fps without drops for the plug-in, and its CPU at most 2x the
`<video>` figure (ratio plug-in/video <= 2.0).

    bench/player_playback_bench.py [--seconds N] [--rounds N] [--box WIDTHxHEIGHT]
                                   [--side both|plugin|video] [--screenshots DIR]

For each side the window opens (bench/player/player_bench_probe: velmo3's
web settings), the page starts playback and reports "playing"; after a
short settling time the benchmark measures a window of N seconds (default
10): the probe process's CPU (utime + stime of all its threads, from /proc),
the X server's CPU (the plug-in's uploads land there), the media time that
passed and the view's paints that covered the video box (frames that
reached the screen, counted the same way for both sides). The plug-in also
reports its own counters on standard error when VELMO_PLAYER_STATS=1:
frames decoded, painted into QtWebKit's drawable, and dropped (decoded but
replaced before they were painted). The sides alternate for --rounds rounds
(default 2); the median of each figure counts. --box plays in a box of
another size (the page's player popup is 640x480), which shows letterboxing
and scaling; the paints counted are then those that cover half the window.

Runs in a network namespace of its own (unshare -n, loopback only), so it
needs root. Tools: ffmpeg, Xvfb, import (ImageMagick, for --screenshots).
The probe is build/bench/player/player_bench_probe (PLAYER_BENCH_PROBE names
another) and the plug-in's folder build/plugin (PLAYER_PLUGIN_DIR). Without
a sound card both sides play into a null audio output (the plug-in is given
"--aout=adummy" through VELMO_PLAYER_VLC_ARGS).
"""

import argparse
import http.server
import os
import queue
import re
import statistics
import subprocess
import sys
import threading
import time

# Importing the shared modules must leave no cache files in the tree.
sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import byte_range_http  # noqa: E402
from bench_support import run_in_namespace  # noqa: E402
from child_processes import BenchError, cpu_seconds  # noqa: E402

NAMESPACE_MARK = "PLAYER_PLAYBACK_BENCH_IN_NAMESPACE"
PROBE = os.environ.get("PLAYER_BENCH_PROBE",
                       os.path.join(REPO, "build", "bench", "player", "player_bench_probe"))
PLUGIN_DIR = os.environ.get("PLAYER_PLUGIN_DIR", os.path.join(REPO, "build", "plugin"))
# The page whose player popup the plug-in side copies.
PAGE_HTML = os.path.join(REPO, "desktop", "src", "index.html")

WIDTH = 1280
HEIGHT = 720
FPS = 25
CLIP_SECONDS = 20
# Playback has begun but buffers and caches are still filling.
SETTLE_SECONDS = 2
# Bounds every wait for a process or the page.
SETUP_SECONDS = 60

# The plug-in's periodic counters: monotonic seconds, then the totals so far.
STATS_LINE = re.compile(r"^player stats ([0-9.]+) decoded (\d+) painted (\d+) dropped (\d+)$")

# The box's size is filled in when the pages are written.
PAGE_HEAD = """<!DOCTYPE html>
<html><head><meta charset="utf-8">
<style>html, body { margin: 0; padding: 0; background: #000; overflow: hidden; }
#box { width: BOX_WIDTHpx; height: BOX_HEIGHTpx; }</style></head>
<body><div id="box">"""

# PLAYER_OBJECT is the page's own plug-in object (id "fbvlc"), so that the
# plug-in gets exactly the parameters the page's player popup gives it.
PLUGIN_PAGE = PAGE_HEAD + """
PLAYER_OBJECT</div>
<script>
var player = document.getElementById('fbvlc');
function mediaSeconds() { return player.input.time / 1000; }
window.onload = function () {
  if (!player.version) { console.log('error no plug-in'); return; }
  player.addEventListener('MediaPlayerPlaying', function () { console.log('playing'); });
  player.addEventListener('MediaPlayerEncounteredError', function () { console.log('error playback'); });
  player.play(location.protocol + '//' + location.host + '/clip.mp4');
};
</script></body></html>
"""

VIDEO_PAGE = PAGE_HEAD + """
<video id="player" width="100%" height="100%" src="/clip.mp4" autoplay></video></div>
<script>
var player = document.getElementById('player');
function mediaSeconds() { return player.currentTime; }
player.addEventListener('playing', function () { console.log('playing'); });
player.addEventListener('error', function () { console.log('error ' + player.error.code); });
</script></body></html>
"""


class RangeHandler(http.server.BaseHTTPRequestHandler):
    """The two pages and the clip, with byte ranges ("bytes=a-b", "a-", "-n")."""
    protocol_version = "HTTP/1.1"
    files = {}

    def do_HEAD(self):
        self.answer(send_body=False)

    def do_GET(self):
        self.answer(send_body=True)

    def answer(self, send_body):
        path = self.path.split("?", 1)[0]
        if path not in self.files:
            self.send_error(404)
            return
        content_type, source = self.files[path]
        byte_range_http.send_file(self, source, content_type, send_body)

    def log_message(self, *args):
        pass


def page_player_object():
    """The `<object>` of the page's player popup, as desktop/src/index.html has it."""
    with open(PAGE_HTML, encoding="utf-8") as page:
        match = re.search(r'<object id="fbvlc".*?</object>', page.read(), re.DOTALL)
    if not match:
        raise BenchError("no player object (id \"fbvlc\") in %s" % PAGE_HTML)
    return match.group(0)


def start_http_server(work, box):
    player_object = page_player_object()
    for name, text in (("plugin.html", PLUGIN_PAGE), ("video.html", VIDEO_PAGE)):
        with open(os.path.join(work, name), "w", encoding="utf-8") as page:
            page.write(text.replace("BOX_WIDTH", str(box[0])).replace("BOX_HEIGHT", str(box[1]))
                       .replace("PLAYER_OBJECT", player_object))
    RangeHandler.files = {
        "/plugin.html": ("text/html; charset=utf-8", os.path.join(work, "plugin.html")),
        "/video.html": ("text/html; charset=utf-8", os.path.join(work, "video.html")),
        "/clip.mp4": ("video/mp4", os.path.join(work, "clip.mp4")),
    }
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RangeHandler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def make_clip(work):
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y",
         "-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=%d" % (WIDTH, HEIGHT, FPS),
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
         "-t", str(CLIP_SECONDS), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
         "-g", str(2 * FPS), "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart",
         os.path.join(work, "clip.mp4")],
        check=True, timeout=300)


def start_xvfb(children, work):
    """An X server on a display it picks itself; returns (process, display)."""
    read_end, write_end = os.pipe()
    server = children.start(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x900x24", "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(write_end,), stderr=open(os.path.join(work, "xvfb.log"), "wb"))
    os.close(write_end)
    with os.fdopen(read_end) as display_pipe:
        display = display_pipe.readline().strip()
    if not display:
        raise BenchError("Xvfb did not start")
    return server, ":" + display


class Probe:
    """The QtWebKit window with one page, driven line by line."""

    def __init__(self, children, work, display, url, name, box):
        self.stderr_path = os.path.join(work, name + ".err")
        environment = dict(os.environ, DISPLAY=display, VELMO_PLAYER_STATS="1",
                           VELMO_PLAYER_VLC_ARGS="--aout=adummy")
        self.process = children.start(
            [PROBE, PLUGIN_DIR, url, str(box[0]), str(box[1])], env=environment,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(self.stderr_path, "wb"),
            text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self.read_output, daemon=True).start()

    def read_output(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self, prefix, what):
        deadline = time.monotonic() + SETUP_SECONDS
        while True:
            try:
                line = self.lines.get(timeout=max(deadline - time.monotonic(), 0.01))
            except queue.Empty:
                raise BenchError("timed out after %d s waiting for %s" % (SETUP_SECONDS, what))
            if line is None:
                raise BenchError("the probe ended while waiting for %s" % what)
            if line.startswith("console error"):
                raise BenchError("the page reported: %s" % line[8:])
            if line.startswith(prefix):
                return line[len(prefix):]

    def ask(self, command, answer_prefix):
        self.process.stdin.write(command + "\n")
        return self.next_line(answer_prefix, "an answer to " + command)

    def media_seconds(self):
        return float(self.ask("js mediaSeconds()", "js "))

    def paints(self):
        return int(self.ask("paints", "paints "))

    def quit(self):
        if self.process.poll() is None:
            self.process.stdin.write("quit\n")
            self.process.stdin.flush()
            try:
                self.process.wait(SETUP_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def plugin_stats(self):
        """The plug-in's counters: (monotonic seconds, decoded, painted, dropped) per line."""
        stats = []
        with open(self.stderr_path, errors="replace") as text:
            for line in text:
                match = STATS_LINE.match(line.strip())
                if match:
                    stats.append((float(match.group(1)),) + tuple(int(g) for g in match.groups()[1:]))
        return stats


def sample(probe, xvfb):
    return {"time": time.monotonic(), "cpu": cpu_seconds(probe.process.pid),
            "x_cpu": cpu_seconds(xvfb.pid), "media": probe.media_seconds(), "paints": probe.paints()}


def plugin_rates(stats, start, end):
    """Decoded, painted and dropped frames per second between the first and
    the last of the plug-in's lines inside the window."""
    inside = [line for line in stats if start <= line[0] <= end]
    if len(inside) < 2 or inside[-1][0] <= inside[0][0]:
        return None
    seconds = inside[-1][0] - inside[0][0]
    return tuple((inside[-1][i] - inside[0][i]) / seconds for i in (1, 2, 3))


def play_once(side, options, work, children, xvfb, display, port, round_number):
    name = "%s-%d" % (side, round_number)
    probe = Probe(children, work, display, "http://127.0.0.1:%d/%s.html" % (port, side), name, options.box)
    try:
        probe.next_line("loaded ok", "the page to load")
        probe.next_line("console playing", "playback to start")
        time.sleep(SETTLE_SECONDS)
        first = sample(probe, xvfb)
        time.sleep(options.seconds)
        last = sample(probe, xvfb)
        if options.screenshots and round_number == 1:
            os.makedirs(options.screenshots, exist_ok=True)
            picture = os.path.join(options.screenshots, "player_playback_%s.png" % side)
            subprocess.run(["import", "-display", display, "-window", "root", picture],
                           check=True, timeout=SETUP_SECONDS)
    finally:
        probe.quit()
    elapsed = last["time"] - first["time"]
    media = last["media"] - first["media"]
    result = {
        "cpu": (last["cpu"] - first["cpu"]) / elapsed,
        "x_cpu": (last["x_cpu"] - first["x_cpu"]) / elapsed,
        "speed": media / elapsed,
        "shown_fps": (last["paints"] - first["paints"]) / elapsed,
        "missed": max(media * FPS - (last["paints"] - first["paints"]), 0) / elapsed,
    }
    if side == "plugin":
        # None when the plug-in printed no counters during the window.
        result["counters"] = plugin_rates(probe.plugin_stats(), first["time"], last["time"])
    return result


def median_of(results, key):
    return statistics.median(result[key] for result in results)


def report(options, sides):
    """One column per side measured; the ratio when both were."""
    names = [name for name in ("plugin", "video") if name in sides]
    titles = {"plugin": "plug-in", "video": "<video>"}
    print("player_playback_bench: %dx%d H.264 + AAC clip at %d fps in a %dx%d box, %d s measured per run, "
          "median of %d runs per side" % (WIDTH, HEIGHT, FPS, options.box[0], options.box[1], options.seconds,
                                          options.rounds))
    print("  %-40s" % "" + "".join("%10s" % titles[name] for name in names))
    for label, key in (("media seconds per second", "speed"),
                       ("frames reaching the screen per second", "shown_fps"),
                       ("frames missing on screen per second", "missed"),
                       ("CPU of the window's process (cores)", "cpu"),
                       ("CPU of the X server (cores)", "x_cpu")):
        print("  %-40s" % label + "".join("%10.3f" % median_of(sides[name], key) for name in names))
    if "plugin" in sides:
        counters = [result["counters"] for result in sides["plugin"] if result["counters"]]
        if counters:
            decoded, painted, dropped = (statistics.median(rates[i] for rates in counters) for i in range(3))
            print("  plug-in's own counters per second: %.2f decoded, %.2f painted, %.2f dropped"
                  % (decoded, painted, dropped))
            smooth = painted >= FPS - 0.5 and dropped < 0.5
            print("  plug-in at %d fps without drops: %s" % (FPS, "yes" if smooth else "NO"))
        else:
            print("  the plug-in printed no counters (VELMO_PLAYER_STATS=1)")
    for name in names:
        print("  %s CPU per run: %s" % (titles[name], " ".join("%.3f" % r["cpu"] for r in sides[name])))
    if len(names) == 2:
        plugin, video = sides["plugin"], sides["video"]
        ratio = median_of(plugin, "cpu") / median_of(video, "cpu")
        both = ((median_of(plugin, "cpu") + median_of(plugin, "x_cpu"))
                / (median_of(video, "cpu") + median_of(video, "x_cpu")))
        print("  ratio plug-in/<video> CPU %.2f (goal <= 2.0); counting the X server too %.2f"
              % (ratio, both))


def measure(options, work, children):
    started = time.monotonic()
    make_clip(work)
    server = start_http_server(work, options.box)
    port = server.server_address[1]
    xvfb, display = start_xvfb(children, work)
    sides = {name: [] for name in options.sides}
    for round_number in range(1, options.rounds + 1):
        for name in options.sides:
            sides[name].append(play_once(name, options, work, children, xvfb, display, port, round_number))
    server.shutdown()
    report(options, sides)
    # Other work on the machine slows both sides alike, but shows in drops.
    print("  (the run took %.0f s; load average at the end %.1f on %d cores)"
          % (time.monotonic() - started, os.getloadavg()[0], os.cpu_count()))
    return 0


def option_parser():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=int, default=10, help="measured seconds per run")
    parser.add_argument("--rounds", type=int, default=2, help="runs of each side")
    parser.add_argument("--box", default="%dx%d" % (WIDTH, HEIGHT),
                        help="the player's size on the page, WIDTHxHEIGHT (the window has it too)")
    parser.add_argument("--side", choices=("both", "plugin", "video"), default="both",
                        help="measure one side only (no ratio)")
    parser.add_argument("--screenshots", help="folder for a screenshot of each side while it plays")
    return parser


def children_logs(work):
    """The probes' and the X server's logs, whichever a run got to write."""
    return sorted(log for log in os.listdir(work) if log.endswith(".err") or log.endswith(".log"))


def main():
    options = option_parser().parse_args()
    options.sides = ("plugin", "video") if options.side == "both" else (options.side,)
    box = re.fullmatch(r"(\d+)x(\d+)", options.box)
    if not box or not (16 <= int(box.group(1)) <= 1600 and 16 <= int(box.group(2)) <= 900):
        sys.exit("player_playback_bench: --box WIDTHxHEIGHT, at most 1600x900 (the screen)")
    options.box = (int(box.group(1)), int(box.group(2)))
    if not 1 <= options.seconds <= CLIP_SECONDS - SETTLE_SECONDS - 4 or options.rounds < 1:
        sys.exit("player_playback_bench: --seconds from 1 to %d, --rounds at least 1"
                 % (CLIP_SECONDS - SETTLE_SECONDS - 4))
    if options.screenshots:
        options.screenshots = os.path.abspath(options.screenshots)
    tools = ("unshare", "ip", "ffmpeg", "Xvfb") + (("import",) if options.screenshots else ())
    if os.environ.get(NAMESPACE_MARK) != "1" and not os.access(PROBE, os.X_OK):
        sys.exit("player_playback_bench: no probe at %s (build the project first)" % PROBE)
    return run_in_namespace("player_playback_bench", __file__, NAMESPACE_MARK, tools, options, measure,
                            logs=children_logs)


if __name__ == "__main__":
    sys.exit(main())
