#!/usr/bin/python3
"""velmo3 end to end against hostile outside services (hostile_outside_world):
the advertising network's answers carry script in every form, and the
registry answers with 64 MB. None of the network's script runs, the bottom
banner and the pre-roll still show, the registry's answer is refused without
the program growing, and no line of the program's output holds the token.

    page_safety_e2e_test.py --velmo3 PROGRAM --screenshots DIR [unittest options]

Runs itself in a loopback-only network namespace and a mount namespace of
its own, under an Xvfb server of its own (needs root, as the other tests).
Screenshots are kept in DIR for people to look at.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, HERE)
sys.path.insert(1, os.path.join(REPO, "tests", "support"))
import sandbox  # noqa: E402

SKIP = 77  # ctest's SKIP_RETURN_CODE for this test


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--velmo3", required=True)
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("--skip", default="", help="skip every test, giving this reason")
    return parser.parse_known_args()


OPTIONS, UNITTEST_ARGUMENTS = parse_arguments()
if OPTIONS.skip:
    print("skipped: " + OPTIONS.skip)
    sys.exit(SKIP)
sandbox.enter()

import clips  # noqa: E402
import dc_world  # noqa: E402
import hostile_outside_world  # noqa: E402
import player_view  # noqa: E402
import screen  # noqa: E402
from velmo3_session import PAGE_CONNECTED, Velmo3Session  # noqa: E402

SETUP_SECONDS = 90
PLAY_SECONDS = 90
PRESENCE_HOST = "presence.velmo.invalid"
NOT_MEDIA = "minutes.avi"
PLAYER_ENVIRONMENT = {"VELMO_PLAYER_VLC_ARGS": "--aout=adummy"}
# What the program may grow by while the registry's 64 MB arrive and are
# refused: the page keeps at most 64 KiB of it; the rest is the sockets'
# and the network stack's buffers and the page's own polling meanwhile.
REGISTRY_GROWTH_LIMIT = 10 * 1024 * 1024
BANNER_ORANGE = (0xF0, 0x80, 0x20)          # the banner's picture (clips.py)
# A request of a console line whose token was not replaced by the page's mark.
TOKEN_IN_LINE = re.compile(r"auth_token=(?!\*\*\*)")


def kib_of(pid, field):
    """A size field of /proc/PID/status, in bytes."""
    with open("/proc/%d/status" % pid) as status:
        return int(re.search(r"^%s:\s+(\d+) kB" % field, status.read(), re.M).group(1)) * 1024


class World:
    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="velmo-e2e.")
        share = os.path.join(self.work, "share")
        media = os.path.join(self.work, "media")
        os.makedirs(share)
        os.makedirs(media)
        clips.make_not_media(os.path.join(share, NOT_MEDIA))
        served = {"advert.mp4": clips.make_advert(os.path.join(media, "advert.mp4")),
                  "banner.png": clips.make_banner(os.path.join(media, "banner.png"))}
        hosts = sandbox.outside_hosts()
        if not hosts:
            raise RuntimeError("the page's scripts name no outside host")
        hosts.setdefault(PRESENCE_HOST, {80})
        sandbox.fake_hosts(hosts)
        self.outside = hostile_outside_world.HostileOutsideWorld(hosts, served, PRESENCE_HOST)
        self.window_manager = sandbox.start_window_manager(self.work)
        self.dc = dc_world.DCWorld(self.work, share)

    def stop(self):
        self.outside.registry_released.set()
        self.dc.stop()
        self.window_manager.terminate()
        self.window_manager.wait(30)
        self.outside.stop()
        shutil.rmtree(self.work, ignore_errors=True)


WORLD = None


def setUpModule():
    global WORLD
    WORLD = World()


def tearDownModule():
    if WORLD:
        WORLD.stop()


def screenshot_path(name):
    os.makedirs(OPTIONS.screenshots, exist_ok=True)
    return os.path.join(OPTIONS.screenshots, name)


class HostileOutsideServices(unittest.TestCase):
    def step(self, what):
        print("  %6.1f s  %s" % (time.monotonic() - self.started, what), file=sys.stderr, flush=True)

    def test_no_script_of_the_network_runs_and_the_registry_answer_is_refused(self):
        self.started = time.monotonic()
        home = tempfile.mkdtemp(prefix="home.", dir=WORLD.work)
        session = Velmo3Session(OPTIONS.velmo3, home, WORLD.dc.hub.port, [], PLAYER_ENVIRONMENT)
        self.addCleanup(self.end_velmo3, session)
        session.wait_line(PAGE_CONNECTED, SETUP_SECONDS)
        session.wait_line(r"VLC plugin \S", SETUP_SECONDS)
        session.find_window()
        self.step("page connected")

        self.see_the_banner(session)
        self.refuse_the_registry_answer(session)
        self.see_the_preroll(session)
        self.see_a_failed_request_logged_without_the_token(session)

        self.assertEqual(WORLD.outside.markers(), [], "the network's script ran")
        self.assertIsNone(session.process.poll(), "velmo3 ended")
        lines = [line for line in session.output().splitlines() if TOKEN_IN_LINE.search(line)]
        self.assertEqual(lines, [], "lines of the output hold the token")

    def see_the_banner(self, session):
        """The banner's picture shows above the header, read from the hostile descriptions."""
        self.assertTrue(WORLD.outside.wait_for(
            lambda requests: any(r.path == "/media/banner.png" for r in requests), SETUP_SECONDS),
            "the banner's picture was never asked for")
        x, y, width, _ = session.geometry()

        def shown():
            image = screen.shoot()
            blocks = screen.find_colour_blocks(image, BANNER_ORANGE, tolerance=24, box=(x, y, x + width, y + 140))
            return image if any(r - l >= 500 and b - t >= 70 for l, t, r, b in blocks) else None
        image = player_view.wait(shown, SETUP_SECONDS)
        if image:
            screen.save(image, screenshot_path("velmo3-hostile-banner.png"))
        self.assertIsNotNone(image, "the banner did not show")
        self.step("banner on the screen")

    def refuse_the_registry_answer(self, session):
        """The registry's 64 MB, sent while the page is idle, cost the
        program at most a few MB at their peak (VmHWM, reset just before).
        Qt's network thread may well take in all of them meanwhile: what
        counts is that nothing keeps them."""
        self.assertTrue(WORLD.outside.wait_for(
            lambda requests: any(r.path == hostile_outside_world.REGISTRY_PATH for r in requests), SETUP_SECONDS),
            "the pinger never asked the registry")
        pid = session.process.pid
        with open("/proc/%d/clear_refs" % pid, "w") as refs:
            refs.write("5")
        before = kib_of(pid, "VmRSS")
        mark = session.mark()
        WORLD.outside.registry_released.set()
        session.wait_line(r"pinger > registry answer too large", SETUP_SECONDS, since=mark)
        self.assertTrue(WORLD.outside.registry_ended.wait(SETUP_SECONDS), "the registry's answer went on")
        peak = kib_of(pid, "VmHWM")
        self.step("registry answer refused after %d of %d bytes sent; peak %+.1f MB"
                  % (WORLD.outside.registry_written, hostile_outside_world.REGISTRY_BYTES,
                     (peak - before) / 1048576.0))
        self.assertLess(peak - before, REGISTRY_GROWTH_LIMIT)
        for line in session.lines[mark:]:
            self.assertLess(len(line), 400, line[:400])

    def see_the_preroll(self, session):
        """A video link handed over by a later start plays the advertisement first."""
        self.hand_over(session, WORLD.dc.files[NOT_MEDIA].magnet("&video=1"))
        found = WORLD.outside.wait_for(
            lambda requests: any(r.path == "/cgi-bin/event.cgi" and r.arg("type") == "0" for r in requests),
            PLAY_SECONDS)
        self.assertTrue(found, "the advertisement never reported its start")
        advert = player_view.PlayerView(session).wait_for_advert(PLAY_SECONDS)
        self.assertIsNotNone(advert, "the advertisement never showed")
        screen.save(advert, screenshot_path("velmo3-hostile-preroll.png"))
        self.step("advertisement on the screen")

    def see_a_failed_request_logged_without_the_token(self, session):
        """The same link twice: the engine refuses the second, and the page's
        line names the request with the token's mark."""
        link = WORLD.dc.files[NOT_MEDIA].magnet()
        mark = session.mark()
        self.hand_over(session, link)
        session.wait_line(r"add download:|finish download:", SETUP_SECONDS, since=mark)
        self.hand_over(session, link)
        line = session.wait_line(r'JS can not done "downloads/add\?', SETUP_SECONDS, since=mark)
        self.assertIn('"downloads/add?auth_token=***&xt=', line)
        self.step("the refused request logged")

    def hand_over(self, session, link):
        """A later start with the link: it hands the link over and ends
        (with its own status, not looked at)."""
        subprocess.run([session.program, link], env=session.environment, timeout=60,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def end_velmo3(self, session):
        self.assertEqual(session.quit(), 0, session.output()[-4000:])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + UNITTEST_ARGUMENTS, verbosity=2)
