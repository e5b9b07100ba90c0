#!/usr/bin/python3
"""Press play on a search result, and play a second film soon after the
first, with the engine's default search settings (MinSearchInterval 15 s,
SearchTimeout 10 s), a loopback hub and a real Direct Connect client
(eiskaltdcpp-daemon) as the one source.

1. Two films nobody searched for: "/play" of the first, and 3 s later of the
   second, whose TTH search the hub's search interval holds back for longer
   than its search time-out. Goal: both answer 200 (or 206), never 404.
   Printed: each one's status and its seconds from the GET to the header
   and to 8 MiB read.
2. A text search, as the page's search box sends it, lists the client's
   film; "/play" of that result, as the page's play button asks for it, is
   timed from the GET to the header, the first body byte and 8 MiB read:
   the engine's part of a moving picture (goal: 8 MiB within 1.5 s).
   Reference, same run: the same read of a film the engine shares itself;
   the ratio of the two is printed.

    bench/search_play_bench.py [size in MiB of each film, default 64] [--timeout SECONDS]

Runs in a network namespace of its own (unshare -n, loopback only), so it
needs root. Everything listens on 127.0.0.1. The engine runs in the host
program: TALVORN_HOST names it, default build/tests/host/talvorn_host. The
hub, the engine and the client come from tests/support/loopback_dc_peers.py.
"""

import os
import sys
import threading
import time
import xml.etree.ElementTree as ElementTree
from urllib.parse import quote

# Importing the shared modules must leave no cache files in the tree.
sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from bench_support import (PlayRead, make_hashed_files, option_parser, parse_options, run_benchmark,  # noqa: E402
                           start_client_source)
from child_processes import BenchError, wait_until  # noqa: E402
from loopback_dc_peers import ENGINE_NICK, MIB, Engine, Hub  # noqa: E402

NAMESPACE_MARK = "SEARCH_PLAY_BENCH_IN_NAMESPACE"
SOURCE_NICK = "clientsrc"
READ_BYTES = 8 * MIB
SECOND_PLAY_AFTER = 3.0
MOVING_PICTURE_GOAL = 1.5


class TimedPlay(PlayRead):
    """One "/play" read of a film by name, as the player asks: its status,
    and when the header, the first body byte and READ_BYTES came."""

    def __init__(self, label, engine, tth, name, size):
        super().__init__(label, engine, "auth_token=%s&xt=urn:tree:tiger:%s&dn=%s&xl=%d"
                         % (engine.token, tth, quote(name), size), min(READ_BYTES, size))
        self.tth = tth
        self.status = None
        self.failure = None

    def run(self, source_file, seconds):
        self.read(seconds)
        self.status = self.status_code()
        if self.timed_out:
            self.failure = "%d bytes in %d s" % (len(self.body), seconds)
            return
        if self.status in (200, 206):
            self.check_bytes(source_file)

    def line(self):
        return "  %-38s %6s %s %s %s" % (self.label, self.status if self.status else "-",
                                         self.since_get(self.header), self.since_get(self.first_byte),
                                         self.since_get(self.done))


def text_search(engine, query, tth, seconds):
    """Sends the text search the page's search box sends and waits until its
    results list the TTH; the seconds that took."""
    started = time.monotonic()
    status, body = engine.get("/search/add?type=ANY&q=%s" % quote(query))
    if status != 200:
        raise BenchError("the engine answered %d to /search/add" % status)
    search_id = ElementTree.fromstring(body).findtext("id")
    found = []

    def listed():
        status, body = engine.get("/search/get?id=%s" % search_id)
        if status == 200:
            found.extend(result.findtext("TTH") for result in ElementTree.fromstring(body).iter("Result"))
        return tth in found

    wait_until(listed, seconds, "the search result", interval=0.05)
    return time.monotonic() - started


def measure(options, work, children):
    size = options.size_mib * MIB
    if size < READ_BYTES:
        raise BenchError("films of at least %d MiB" % (READ_BYTES // MIB))
    hub = Hub(children, work)
    source_share = os.path.join(work, "source-share") + "/"
    names = ("first-film.bin", "second-film.bin", "found-film.bin")
    hashes = make_hashed_files(source_share, names, size)
    own_dir = os.path.join(work, "own") + "/"
    own_file = own_dir + "own-film.bin"
    own_tth = make_hashed_files(own_dir, ["own-film.bin"], size)["own-film.bin"]

    # Default search settings: nothing about searches is set.
    engine = Engine(children, options.host, work, hub)
    engine.share("own-film.bin", own_file, size)
    hub.online(ENGINE_NICK)
    start_client_source(children, work, hub, SOURCE_NICK, source_share)

    # 1. A second film 3 s after the first.
    first = TimedPlay("first film", engine, hashes[names[0]], names[0], size)
    second = TimedPlay("second film, %.0f s later" % SECOND_PLAY_AFTER, engine, hashes[names[1]],
                       names[1], size)
    first_thread = threading.Thread(target=first.run, args=(source_share + names[0], options.timeout))
    first_thread.start()
    time.sleep(SECOND_PLAY_AFTER)
    second.run(source_share + names[1], options.timeout)
    first_thread.join(options.timeout + 10)
    for play in (first, second):
        if play.failure:
            raise BenchError("%s: %s" % (play.label, play.failure))
        # Their downloads and TTH searches go, so that the text search
        # below need not wait for their turn to end.
        engine.get("/downloads/del?xt=urn:tree:tiger:%s" % play.tth)

    # 2. Play a search result; the reference reads a film the engine shares.
    search_seconds = text_search(engine, "found-film", hashes[names[2]], options.timeout)
    result = TimedPlay("search result", engine, hashes[names[2]], names[2], size)
    result.run(source_share + names[2], options.timeout)
    own = TimedPlay("reference: a film the engine shares", engine, own_tth, "own-film.bin", size)
    own.run(own_file, options.timeout)
    for play in (result, own):
        if play.failure or play.status not in (200, 206):
            raise BenchError("%s: %s" % (play.label, play.failure or "status %s" % play.status))

    print("search_play_bench: %d MiB films, loopback hub, source eiskaltdcpp-daemon, default "
          "search settings, bytes checked" % options.size_mib)
    print("  %-38s %6s %8s %8s %8s" % ("/play", "status", "header", "1st byte", "8 MiB"))
    for play in (first, second, result, own):
        print(play.line())
    print("  (seconds after the GET; the text search listed the result in %.3f s)" % search_seconds)
    never_404 = all(play.status in (200, 206) for play in (first, second))
    print("  second film %.0f s after the first: status %s, first %s (goal: 200/206, never 404) %s"
          % (SECOND_PLAY_AFTER, second.status, first.status, "ok" if never_404 else "FAILED"))
    result_seconds, own_seconds = result.seconds(result.done), own.seconds(own.done)
    print("  search result: 8 MiB in %.3f s (goal <= %.1f s), %.2f x the shared film's %.3f s"
          % (result_seconds, MOVING_PICTURE_GOAL, result_seconds / own_seconds, own_seconds))
    return 0 if never_404 else 1


def main():
    parser = option_parser(__doc__)
    parser.set_defaults(size_mib=64, timeout=60)
    options = parse_options(parser)
    return run_benchmark("search_play_bench", __file__, NAMESPACE_MARK, ("unshare", "ip", "rhash"),
                         options, measure, ("engine.err", SOURCE_NICK + "/daemon.out"))


if __name__ == "__main__":
    sys.exit(main())
