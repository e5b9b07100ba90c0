"""The start every velmo3 end-to-end script shares, and the test case that
runs velmo3 in a fresh home.

    SCRIPT --velmo3 PROGRAM --screenshots DIR [--skip REASON] [unittest options]

A script calls begin(__doc__) before it imports what needs the sandbox:
it then runs itself again in a loopback-only network namespace and a mount
namespace of its own, under an Xvfb server of its own (needs root, as the
other tests). With --skip it ends at once with ctest's skip status.
Screenshots are kept in DIR for people to look at.
"""

import argparse
import os
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
# This folder's modules, and the loopback DC world they share with the page
# tests and the benchmarks.
sys.path.insert(0, HERE)
sys.path.insert(1, os.path.join(REPO, "tests", "support"))
import sandbox  # noqa: E402
from velmo3_session import PAGE_CONNECTED, Velmo3Session  # noqa: E402

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests
# The player's libvlc gets no sound card under Xvfb.
PLAYER_ENVIRONMENT = {"VELMO_PLAYER_VLC_ARGS": "--aout=adummy"}

OPTIONS = None
UNITTEST_ARGUMENTS = []


def begin(doc):
    """Reads the script's options (doc: its docstring, for --help), ends a
    skipped run, and goes into the sandbox; returns the options there."""
    global OPTIONS, UNITTEST_ARGUMENTS
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--velmo3", required=True)
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("--skip", default="", help="skip every test, giving this reason")
    OPTIONS, UNITTEST_ARGUMENTS = parser.parse_known_args()
    if OPTIONS.skip:
        print("skipped: " + OPTIONS.skip)
        sys.exit(SKIP)
    sandbox.enter()
    return OPTIONS


def run_tests():
    """The calling script's tests, with the options unittest was left."""
    unittest.main(module="__main__", argv=[sys.argv[0]] + UNITTEST_ARGUMENTS, verbosity=2)


def screenshot_path(name):
    os.makedirs(OPTIONS.screenshots, exist_ok=True)
    return os.path.join(OPTIONS.screenshots, name)


class Velmo3TestCase(unittest.TestCase):
    """A test of velmo3 in the script's world (shared_world)."""

    world = None
    # Where end_velmo3 keeps the program's output, beside the screenshots.
    LOG_NAME = None

    def step(self, what):
        """Notes on standard error when each step was reached, for a reader
        of a slow or failed run."""
        print("  %6.1f s  %s" % (time.monotonic() - self.started, what), file=sys.stderr, flush=True)

    def start_velmo3(self, hub_port, seconds, arguments=(), player=True, settings=None):
        """velmo3 in a fresh home in the world's folder, once its page is
        connected to the engine (and, with player, the media player's
        plug-in has loaded) and its window is found. It is ended at the
        test's end, and must end with status 0. settings: the engine's
        settings file, instead of one that logs into the hub at hub_port."""
        self.started = time.monotonic()
        home = tempfile.mkdtemp(prefix="home.", dir=self.world.work)
        session = Velmo3Session(OPTIONS.velmo3, home, hub_port, arguments,
                                PLAYER_ENVIRONMENT if player else None, settings=settings)
        self.addCleanup(self.end_velmo3, session)
        session.wait_line(PAGE_CONNECTED, seconds)
        if player:
            session.wait_line(r"VLC plugin \S", seconds)
        session.find_window()
        self.step("page connected to the engine" + (" and the media player" if player else ""))
        return session

    def end_velmo3(self, session):
        status = session.quit()
        if self.LOG_NAME:
            with open(screenshot_path(self.LOG_NAME), "w") as log:
                log.write(session.output())
        self.assertEqual(status, 0, session.output()[-4000:])


def shared_world(make):
    """setUpModule and tearDownModule for a script whose tests share one
    world: make() before the first test, its stop() after the last."""
    def set_up():
        started = time.monotonic()
        Velmo3TestCase.world = make()
        print("  world ready in %.1f s" % (time.monotonic() - started), file=sys.stderr, flush=True)

    def tear_down():
        if Velmo3TestCase.world:
            Velmo3TestCase.world.stop()
    return set_up, tear_down
