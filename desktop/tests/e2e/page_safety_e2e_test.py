#!/usr/bin/python3
"""velmo3 end to end against hostile outside services (hostile_outside_world):
the advertising network's answers carry script in every form, and the
registry answers with 64 MB. None of the network's script runs, the bottom
banner and the pre-roll still show, the registry's answer is refused without
the program growing, and no line of the program's output holds the token.

    page_safety_e2e_test.py --velmo3 PROGRAM --screenshots DIR [unittest options]

How it runs and where the screenshots go: e2e_script.py.
"""

import re
import sys

sys.dont_write_bytecode = True
import e2e_script  # noqa: E402

e2e_script.begin(__doc__)

import clips  # noqa: E402
import hostile_outside_world  # noqa: E402
import player_view  # noqa: E402
import screen  # noqa: E402
from e2e_script import screenshot_path  # noqa: E402
from player_world import PLAY_SECONDS, SETUP_SECONDS, PlayerWorld  # noqa: E402

NOT_MEDIA = "minutes.avi"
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


class World(PlayerWorld):
    """The peer shares a file that is not media; the outside services are hostile."""

    def __init__(self):
        super().__init__({NOT_MEDIA: clips.make_not_media}, hostile_outside_world.HostileOutsideWorld)

    def stop(self):
        # The registry's answer, should it still be held, goes first.
        self.outside.registry_released.set()
        super().stop()


setUpModule, tearDownModule = e2e_script.shared_world(World)


class HostileOutsideServices(e2e_script.Velmo3TestCase):
    def test_no_script_of_the_network_runs_and_the_registry_answer_is_refused(self):
        session = self.start_velmo3(self.world.dc.hub.port, SETUP_SECONDS)

        self.see_the_banner(session)
        self.refuse_the_registry_answer(session)
        self.see_the_preroll(session)
        self.see_a_failed_request_logged_without_the_token(session)

        self.assertEqual(self.world.outside.markers(), [], "the network's script ran")
        self.assertIsNone(session.process.poll(), "velmo3 ended")
        lines = [line for line in session.output().splitlines() if TOKEN_IN_LINE.search(line)]
        self.assertEqual(lines, [], "lines of the output hold the token")

    def see_the_banner(self, session):
        """The banner's picture shows above the header, read from the hostile descriptions."""
        self.assertTrue(self.world.outside.wait_for(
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
        self.assertTrue(self.world.outside.wait_for(
            lambda requests: any(r.path == hostile_outside_world.REGISTRY_PATH for r in requests), SETUP_SECONDS),
            "the pinger never asked the registry")
        pid = session.process.pid
        with open("/proc/%d/clear_refs" % pid, "w") as refs:
            refs.write("5")
        before = kib_of(pid, "VmRSS")
        mark = session.mark()
        self.world.outside.registry_released.set()
        session.wait_line(r"pinger > registry answer too large", SETUP_SECONDS, since=mark)
        self.assertTrue(self.world.outside.registry_ended.wait(SETUP_SECONDS), "the registry's answer went on")
        peak = kib_of(pid, "VmHWM")
        self.step("registry answer refused after %d of %d bytes sent; peak %+.1f MB"
                  % (self.world.outside.registry_written, hostile_outside_world.REGISTRY_BYTES,
                     (peak - before) / 1048576.0))
        self.assertLess(peak - before, REGISTRY_GROWTH_LIMIT)
        for line in session.lines[mark:]:
            self.assertLess(len(line), 400, line[:400])

    def see_the_preroll(self, session):
        """A video link handed over by a later start plays the advertisement first."""
        session.hand_over(self.world.dc.files[NOT_MEDIA].magnet("&video=1"))
        found = self.world.outside.wait_for(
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
        link = self.world.dc.files[NOT_MEDIA].magnet()
        mark = session.mark()
        session.hand_over(link)
        session.wait_line(r"add download:|finish download:", SETUP_SECONDS, since=mark)
        session.hand_over(link)
        line = session.wait_line(r'JS can not done "downloads/add\?', SETUP_SECONDS, since=mark)
        self.assertIn('"downloads/add?auth_token=***&xt=', line)
        self.step("the refused request logged")


if __name__ == "__main__":
    e2e_script.run_tests()
