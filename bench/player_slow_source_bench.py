#!/usr/bin/python3
"""Watching a film while it downloads from one real Direct Connect source,
in the media-player plug-in, for the current build and a reference build
(main's) side by side, in the same run: pairs of runs, the order of the
builds swapped from pair to pair, so that a machine that drifts favours
neither. For each figure the median, the minimum and the maximum over the
pairs are printed.

The film: 1280x720 H.264 (about 4 Mbit/s, a keyframe every 10 s) and AAC,
made with ffmpeg at run time, two minutes long (--film-seconds), each
picture carrying its frame number in a band of 12 blocks across its top.
It is shared by an eiskaltdcpp-daemon on the test hub whose uploads are
throttled to a multiple of the film's byte rate; the engine (its host
program) plays it from "/play" as the page does, and the plug-in runs in a
QtWebKit window (bench/player/player_bench_probe, velmo3's web settings) as
the page's `<object id="fbvlc">` with the page's parameters, in a
1280x720 box under Xvfb. Every run has a fresh hub, source and engine.

At 0.65 of the film's rate it prints, for each build:
  grey pictures %     pictures grabbed from the screen (ffmpeg x11grab, about
                      8 a second, scaled to 160x90 grey) whose frame number,
                      read from the band, names a source frame they match
                      below 30 dB PSNR (or whose band cannot be read)
  decoder resets      libvlc's "PCR is called too late" lines (each empties
                      every decoder)
  pauses per minute   the player's own waits for data ("MediaPlayerBuffering"
                      0), and stalls: the film's time standing still for a
                      second or more, both per minute of watching
  frames never shown  film frames libvlc never presented (the plug-in's own
                      counter, VELMO_PLAYER_STATS=1), in %
and at 2x the film's rate: pauses and stalls, and the time from play to a
moving picture (the film's time past 0.5 s).

    bench/player_slow_source_bench.py --reference DIR [--film-seconds N] [--rates 0.65,2] [--pairs N, default 5]

DIR is a build tree of the reference (its plugin/ folder holds
VelmoMediaPlayer.so), for example main built with
  git archive main | tar -x -C /tmp/mainref && cmake -S /tmp/mainref -B /tmp/mainref/build
  cmake --build /tmp/mainref/build --target VelmoMediaPlayer
--reference none measures the current build alone (--pairs runs). A pair
at the default settings takes about a quarter of an hour. Runs in a network
namespace of its own (unshare -n, loopback only), so it needs root. Tools:
ffmpeg (with x11grab), Xvfb; programs: build/tests/host/talvorn_host,
build/bench/player/player_bench_probe, eiskaltdcpp-daemon.
"""

import argparse
import http.server
import math
import os
import subprocess
import sys
import threading
import time

# Importing the shared modules must leave no cache files in the tree.
sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import player_playback_bench as playback  # noqa: E402
from bench_support import add_pairs_option, pair_orders, print_figure, ratios, run_in_namespace, spread  # noqa: E402
from child_processes import BenchError  # noqa: E402
from loopback_dc_peers import ENGINE_NICK, SETUP_SECONDS, Daemon, Engine, Hub, tiger_tree_hash  # noqa: E402

NAMESPACE_MARK = "PLAYER_SLOW_SOURCE_BENCH_IN_NAMESPACE"
HOST = os.environ.get("TALVORN_HOST", os.path.join(REPO, "build", "tests", "host", "talvorn_host"))
SOURCE_NICK = "filmsource"
FILM_NAME = "film.mkv"
WIDTH, HEIGHT, FPS = 1280, 720, 25
VIDEO_KBIT = 3800
AUDIO_KBIT = 128
KEYFRAME_SECONDS = 10
# The frame number's band: bit b is the block from b * BLOCK, BAND high.
BITS, BLOCK, BAND = 12, 96, 48
# Pictures are compared at this size, in grey.
SMALL_WIDTH, SMALL_HEIGHT = 160, 90
SCALE = WIDTH // SMALL_WIDTH
GRAB_FPS = 8
GREY_DB = 30.0
# The film's time standing still this long (seconds) is a stall.
STALL_SECONDS = 1.0
TIME_SAMPLE_SECONDS = 0.1
MOVING_SECONDS = 0.5

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8">
<style>html, body { margin: 0; padding: 0; background: #000; overflow: hidden; }
#box { width: %dpx; height: %dpx; }</style></head>
<body><div id="box">PLAYER_OBJECT</div>
<script>
var player = document.getElementById('fbvlc');
function mediaSeconds() { return player.input.time / 1000; }
function start(url) {
  player.addEventListener('MediaPlayerPlaying', function () { console.log('playing'); });
  player.addEventListener('MediaPlayerEndReached', function () { console.log('ended'); });
  player.addEventListener('MediaPlayerEncounteredError', function () { console.log('error playback'); });
  try {
    player.addEventListener('MediaPlayerBuffering', function (p) { console.log('buffering ' + p); });
  } catch (e) {
    console.log('no buffering event');
  }
  player.play(url);
  return 'started';
}
window.onload = function () { if (!player.version) console.log('error no plug-in'); };
</script></body></html>
""" % (WIDTH, HEIGHT)


def make_film(work, seconds):
    """The film and its pictures at the comparison size, in grey."""
    path = os.path.join(work, FILM_NAME)
    band = ",".join(
        ["drawbox=x=0:y=0:w=%d:h=%d:color=black:t=fill" % (BITS * BLOCK, BAND)]
        + ["drawbox=x=%d:y=0:w=%d:h=%d:color=white:t=fill:enable='eq(mod(floor(n/%d),2),1)'"
           % (bit * BLOCK, BLOCK, BAND, 1 << bit) for bit in range(BITS)])
    subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-y",
         "-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=%d:duration=%d" % (WIDTH, HEIGHT, FPS, seconds),
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%d" % seconds,
         # Grain, so that the encoder spends its whole rate, as a real film does.
         "-vf", "noise=alls=12:allf=t," + band,
         "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
         "-b:v", "%dk" % VIDEO_KBIT, "-maxrate", "%dk" % VIDEO_KBIT, "-bufsize", "%dk" % VIDEO_KBIT,
         "-g", str(KEYFRAME_SECONDS * FPS), "-keyint_min", str(KEYFRAME_SECONDS * FPS), "-sc_threshold", "0",
         "-c:a", "aac", "-b:a", "%dk" % AUDIO_KBIT, path],
        check=True, timeout=900)
    pictures = subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-an", "-vsync", "passthrough",
         "-vf", "scale=%d:%d" % (SMALL_WIDTH, SMALL_HEIGHT), "-pix_fmt", "gray", "-f", "rawvideo", "-"],
        stdout=subprocess.PIPE, check=True, timeout=900).stdout
    size = SMALL_WIDTH * SMALL_HEIGHT
    return path, [pictures[i:i + size] for i in range(0, len(pictures) - size + 1, size)]


def frame_number(picture):
    """The number the band shows, or None when a block is neither clearly
    white nor clearly dark."""
    number = 0
    y = BAND // SCALE // 2
    for bit in range(BITS):
        x = (bit * BLOCK + BLOCK // 2) // SCALE
        level = picture[y * SMALL_WIDTH + x]
        if level > 170:
            number |= 1 << bit
        elif level >= 85:
            return None
    return number


def psnr(a, b):
    squares = sum((x - y) * (x - y) for x, y in zip(a, b))
    return 99.0 if squares == 0 else 10 * math.log10(255.0 * 255.0 * len(a) / squares)


class ScreenGrab:
    """ffmpeg grabbing the player's box from the X server, each picture
    matched to the film's frame it shows."""

    def __init__(self, children, work, display, pictures):
        self.pictures = pictures
        self.clean = set()
        self.grey = 0
        self.counting = False
        self.process = children.start(
            ["ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", str(GRAB_FPS),
             "-video_size", "%dx%d" % (WIDTH, HEIGHT), "-i", display + "+0,0",
             "-vf", "scale=%d:%d" % (SMALL_WIDTH, SMALL_HEIGHT), "-pix_fmt", "gray", "-f", "rawvideo", "-"],
            stdout=subprocess.PIPE, stderr=open(os.path.join(work, "grab.log"), "wb"))
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        size = SMALL_WIDTH * SMALL_HEIGHT
        while True:
            picture = self.process.stdout.read(size)
            if len(picture) < size:
                return
            # The black box before the first picture, or the white page
            # before the plug-in paints, is not a picture.
            mean = sum(picture) / len(picture)
            if not self.counting or mean < 16 or mean > 240:
                continue
            number = frame_number(picture)
            if number is not None and number < len(self.pictures) and \
                    psnr(picture, self.pictures[number]) >= GREY_DB:
                self.clean.add(number)
            else:
                self.grey += 1

    def stop(self):
        self.process.terminate()
        self.process.wait(SETUP_SECONDS)
        self.thread.join(SETUP_SECONDS)


class PluginProbe(playback.Probe):
    """The QtWebKit window with the plug-in of one build, libvlc's errors on
    its standard error."""

    def __init__(self, children, work, display, url, name, plugin_dir):
        self.stderr_path = os.path.join(work, name + ".err")
        environment = dict(os.environ, DISPLAY=display, VELMO_PLAYER_STATS="1",
                           VELMO_PLAYER_VLC_ARGS="--aout=adummy --verbose=0")
        self.process = children.start(
            [playback.PROBE, plugin_dir, url, str(WIDTH), str(HEIGHT)], env=environment,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(self.stderr_path, "wb"),
            text=True, bufsize=1)
        self.lines = playback.queue.Queue()
        self.console = []
        threading.Thread(target=self.read_output, daemon=True).start()

    def read_output(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            if line.startswith("console "):
                self.console.append((time.monotonic(), line[8:]))
            self.lines.put(line)
        self.lines.put(None)

    def said(self, text):
        return any(line == text for _, line in self.console)

    def resets(self):
        with open(self.stderr_path, errors="replace") as log:
            return sum(1 for line in log if "is called too late" in line)

    def last_presented(self):
        """(monotonic seconds, pictures libvlc presented so far) of the
        plug-in's last counter line, or None."""
        stats = self.plugin_stats()
        return (stats[-1][0], stats[-1][1]) if stats else None


def page_server(work):
    page = os.path.join(work, "slow.html")
    with open(page, "w", encoding="utf-8") as out:
        out.write(PAGE.replace("PLAYER_OBJECT", playback.page_player_object()))
    playback.RangeHandler.files = {"/slow.html": ("text/html; charset=utf-8", page)}
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), playback.RangeHandler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def watch(options, work, children, display, film, pictures, build, plugin_dir, ratio, page_port, run):
    """One film played from a fresh source throttled to ratio times the
    film's rate; the figures of that run."""
    folder = os.path.join(work, "run%d" % run)
    share = os.path.join(folder, "share") + "/"
    os.makedirs(share)
    os.link(film, share + FILM_NAME)
    size = os.path.getsize(film)
    kib_per_second = max(1, int(round(ratio * size / options.film_seconds / 1024)))
    hub = Hub(children, folder)
    engine = Engine(children, HOST, folder, hub, extra_settings=[("MinSearchInterval", "int", "2")])
    hub.online(ENGINE_NICK)
    source = Daemon(children, folder, SOURCE_NICK, share_dir=share, extra_settings=[
        ("EnableThrottle", "int", "1"), ("TimeDependentThrottle", "int", "0"),
        ("MaxUploadSpeedMain", "int", str(kib_per_second)), ("MaxDownloadSpeedMain", "int", "0")])
    source.wait_hashed()
    source.join(hub)
    hub.online(SOURCE_NICK)
    source.wait_throttled()
    url = "http://127.0.0.1:%d/play?auth_token=%s&xt=urn:tree:tiger:%s&xl=%d&dn=%s" % (
        engine.port, engine.token, tiger_tree_hash(film), size, FILM_NAME)

    probe = PluginProbe(children, folder, display, "http://127.0.0.1:%d/slow.html" % page_port,
                        "%s-%s" % (build, ratio), plugin_dir)
    grab = ScreenGrab(children, folder, display, pictures)
    try:
        probe.next_line("loaded ok", "the page to load")
        started = time.monotonic()
        probe.ask("js start('%s')" % url, "js ")
        grab.counting = True
        moving = None
        times = []
        stalls = 0
        last_time, still_since, stalled = -1.0, time.monotonic(), False
        # Watching the whole film at 2x the rate tells little more than its
        # first part.
        watch_seconds = options.film_seconds if ratio < 1 else min(options.film_seconds, 40)
        deadline = started + SETUP_SECONDS + 4 * options.film_seconds
        while time.monotonic() < deadline:
            if probe.said("ended") or probe.said("error playback"):
                break
            now = time.monotonic()
            media = probe.media_seconds()
            times.append((now, media))
            if moving is None and media >= MOVING_SECONDS:
                moving = now - started
            if media >= watch_seconds:
                break
            if media != last_time:
                last_time, still_since, stalled = media, now, False
            elif moving is not None and not stalled and now - still_since >= STALL_SECONDS:
                stalls += 1
                stalled = True
            time.sleep(TIME_SAMPLE_SECONDS)
        else:
            raise BenchError("%s at %.2fx: the film did not play through in time" % (build, ratio))
        if probe.said("error playback"):
            raise BenchError("%s at %.2fx: the plug-in reported a playback error" % (build, ratio))
        watched_minutes = (time.monotonic() - started - (moving or 0)) / 60
    finally:
        grab.stop()
        probe.quit()
    # The film's frames up to the time of the plug-in's last counter line,
    # against the pictures it had presented by then.
    never_shown = float("nan")
    presented = probe.last_presented()
    before = [media for at, media in times if presented and at <= presented[0]]
    if before and before[-1] > 0:
        frames = before[-1] * FPS
        never_shown = 100.0 * max(0.0, frames - presented[1]) / frames
    waits = sum(1 for _, line in probe.console if line == "buffering 0")
    wait_spans = []
    for at, line in probe.console:
        if line == "buffering 0":
            wait_spans.append([at - started, None])
        elif line == "buffering 100" and wait_spans and wait_spans[-1][1] is None:
            wait_spans[-1][1] = at - started
    seen = len(grab.clean) + grab.grey
    return {
        "grey": 100.0 * grab.grey / seen if seen else float("nan"),
        "resets": probe.resets(),
        "waits": waits / watched_minutes if watched_minutes > 0 else float("nan"),
        "stalls": stalls / watched_minutes if watched_minutes > 0 else float("nan"),
        "never_shown": never_shown,
        "moving": moving if moving is not None else float("nan"),
        "pictures": seen,
        "wait_spans": wait_spans,
    }


ROWS_SLOW = (("grey pictures %", "grey", "%.1f", "0"),
             ("decoder resets", "resets", "%.0f", "0"),
             ("player's waits per minute", "waits", "%.1f", "<= 2"),
             ("stalls (time still >= 1 s) per minute", "stalls", "%.1f", "<= 2"),
             ("frames never shown %", "never_shown", "%.1f", "<= 1"),
             ("pictures grabbed and matched", "pictures", "%.0f", ""))
ROWS_FAST = (("player's waits per minute", "waits", "%.1f", "0"),
             ("stalls (time still >= 1 s) per minute", "stalls", "%.1f", "0"),
             ("start to moving picture, s", "moving", "%.2f", "<= 1.5x reference"),
             ("decoder resets", "resets", "%.0f", "0"))


def known(value):
    """None for a figure that could not be had (NaN), so it is left out."""
    return None if value != value else value


def report(options, results):
    builds = [(build, build) for build, _ in options.builds]
    print("player_slow_source_bench: %d s film, %dx%d H.264 %d kbit/s + AAC, a keyframe every %d s, "
          "from one eiskaltdcpp-daemon through the engine's /play, %d pairs, the builds in turn"
          % (options.film_seconds, WIDTH, HEIGHT, VIDEO_KBIT, KEYFRAME_SECONDS, options.pairs))
    print("  (each figure: median, min and max over the pairs)")
    for rate in options.rates:
        print("  source at %.2fx the film's rate:" % rate)
        for label, key, form, goal in ROWS_SLOW if rate < 1 else ROWS_FAST:
            print_figure("%s%s" % (label, " (goal %s)" % goal if goal else ""),
                         {build: [known(run[key]) for run in results[(build, rate)]] for build, _ in builds},
                         builds, form)
        for build, _ in builds:
            for number, run in enumerate(results[(build, rate)]):
                if run["wait_spans"]:
                    print("    %s's waits in run %d, seconds after play: %s" % (build, number + 1, ", ".join(
                        "%.0f-%s" % (begin, "%.0f" % end if end is not None else "?")
                        for begin, end in run["wait_spans"])))
        if rate >= 1 and ("reference", "reference") in builds:
            moving = {build: [known(run["moving"]) for run in results[(build, rate)]] for build, _ in builds}
            print("    start ratio current/reference: %s (goal <= 1.5)"
                  % spread(ratios(moving["current"], moving["reference"])))


def measure(options, work, children):
    started = time.monotonic()
    film, pictures = make_film(work, options.film_seconds)
    server = page_server(work)
    _, display = playback.start_xvfb(children, work)
    results = {(build, rate): [] for build, _ in options.builds for rate in options.rates}
    run = 0
    for pair, order in pair_orders(options.pairs, options.builds):
        for rate in options.rates:
            for build, plugin_dir in order:
                run += 1
                results[(build, rate)].append(watch(options, work, children, display, film, pictures, build,
                                                    plugin_dir, rate, server.server_address[1], run))
        print("  pair %d done (%s first)" % (pair + 1, order[0][0]), flush=True)
    server.shutdown()
    report(options, results)
    print("  (the run took %.0f s; load average at the end %.1f on %d cores)"
          % (time.monotonic() - started, os.getloadavg()[0], os.cpu_count()))
    return 0


def logs(work):
    found = []
    for folder, _, files in os.walk(work):
        found += [os.path.relpath(os.path.join(folder, name), work) for name in files
                  if name.endswith((".err", ".log", ".out"))]
    return sorted(found)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--reference", required=True,
                        help="build tree of the reference (main), or 'none'")
    parser.add_argument("--film-seconds", type=int, default=120)
    parser.add_argument("--rates", default="0.65,2", help="source rates as multiples of the film's")
    add_pairs_option(parser)
    options = parser.parse_args()
    if options.pairs < 1:
        parser.error("at least one pair")
    options.rates = [float(rate) for rate in options.rates.split(",")]
    options.builds = [("current", playback.PLUGIN_DIR)]
    if options.reference != "none":
        options.builds.append(("reference", os.path.join(os.path.abspath(options.reference), "plugin")))
    if not 20 <= options.film_seconds <= 600:
        sys.exit("player_slow_source_bench: --film-seconds from 20 to 600")
    for _, folder in options.builds:
        if not os.path.exists(os.path.join(folder, "VelmoMediaPlayer.so")):
            sys.exit("player_slow_source_bench: no VelmoMediaPlayer.so in %s" % folder)
    return run_in_namespace("player_slow_source_bench", __file__, NAMESPACE_MARK, ("unshare", "ip", "ffmpeg", "Xvfb"),
                            options, measure, logs=logs, programs=(sys.executable, HOST, playback.PROBE))


if __name__ == "__main__":
    sys.exit(main())
