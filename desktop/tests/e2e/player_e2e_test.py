#!/usr/bin/python3
"""velmo3 end to end with its real plug-ins: VelmoPlugin carrying the engine,
which logs into the test hub and downloads from a real, throttled Direct
Connect client, and VelmoMediaPlayer showing the film in the page's player
popup while the download runs, after the advertising network's pre-roll.
The advertising network, the registry and the presence service answer on
loopback under the page's own host names (sandbox.py).

    player_e2e_test.py --velmo3 PROGRAM --screenshots DIR [unittest options]

How it runs and where the screenshots go: e2e_script.py.
"""

import sys

sys.dont_write_bytecode = True
import e2e_script  # noqa: E402

e2e_script.begin(__doc__)

import clips  # noqa: E402
import outside_world  # noqa: E402
import player_view  # noqa: E402
import screen  # noqa: E402
from e2e_script import screenshot_path  # noqa: E402
from player_world import PLAY_SECONDS, PRESENCE_HOST, SETUP_SECONDS, PlayerWorld  # noqa: E402

FILM = "film.mp4"
NOT_MEDIA = "minutes.avi"


def make_world():
    """The peer shares the film and a file that is not media."""
    return PlayerWorld({FILM: clips.make_film, NOT_MEDIA: clips.make_not_media})


setUpModule, tearDownModule = e2e_script.shared_world(make_world)


class PlayerTestCase(e2e_script.Velmo3TestCase):
    def start_player(self, arguments):
        # What the outside services get from this run of the program.
        self.requests_before = len(self.world.outside.requests)
        return self.start_velmo3(self.world.dc.hub.port, SETUP_SECONDS, arguments)

    def wait_for_stage(self, stage, seconds=PLAY_SECONDS):
        found = self.world.outside.wait_for(
            lambda requests: any(r.path == "/cgi-bin/event.cgi" and r.arg("type") == str(stage)
                                 for r in requests[self.requests_before:]), seconds)
        self.assertTrue(found, "no stage %d report reached the network: %s"
                        % (stage, self.world.outside.requests[self.requests_before:]))


class PlayFromTheDownloadsView(PlayerTestCase):
    def test_film_plays_while_it_downloads_after_the_preroll_and_seeks_ahead(self):
        film = self.world.dc.files[FILM]
        session = self.start_player([film.magnet()])
        view = player_view.PlayerView(session)
        self.play_from_the_downloading_row(session, view, film)
        self.see_the_preroll(view)
        self.see_the_film_play_while_it_downloads(session, view, film)
        self.seek_ahead_of_the_download(session, view, film)
        self.go_full_screen_and_back(session, view)
        self.expect_the_outside_services_reached()

    def play_from_the_downloading_row(self, session, view, film):
        self.assertTrue(player_view.wait(lambda: (session.chunk_state(film.tth) or ([], 0))[0], SETUP_SECONDS),
                        "the engine never started the film's download")
        play = view.wait_for_play_button(SETUP_SECONDS)
        self.assertIsNotNone(play, "no usable play button on the film's row")
        session.click(*play)
        self.step("play clicked on the downloading film's row")

    def see_the_preroll(self, view):
        """The advertisement plays first and reports its start."""
        self.wait_for_stage(0)
        advert = view.wait_for_advert(PLAY_SECONDS)
        self.assertIsNotNone(advert, "the advertisement never showed")
        screen.save(advert, screenshot_path("velmo3-player-preroll.png"))
        self.step("advertisement on the screen")

    def see_the_film_play_while_it_downloads(self, session, view, film):
        first, band = view.wait_for_position(0, PLAY_SECONDS)
        self.assertIsNotNone(band, "the film never showed")
        self.step("film on the screen")
        self.assertIsNotNone(session.chunk_state(film.tth), "the download finished before the film showed")
        self.assertLess(band.fraction, 0.5, band)
        # A later shot shows another frame, a second further on.
        later, later_band = view.wait_for_position(band.fraction + 1.0 / clips.FILM_SECONDS, 30)
        self.assertIsNotNone(later_band, "the film did not move on from %s" % band)
        left, top, right, _ = band.picture()
        self.assertGreater(screen.changed_share(first, later, (left, top, right, band.top)), 0.01)
        # With the controls shown (the pointer moved over the player).
        screen.save(view.show_controls(), screenshot_path("velmo3-player-film.png"))

    def seek_ahead_of_the_download(self, session, view, film):
        """A click at 75 % of the progress bar plays from there while the
        engine's download has not reached it; the engine fetches that part."""
        chunks, size = session.chunk_state(film.tth)
        self.step("seeking to 75 %%, %d of %d bytes written" % (sum(length for _, length in chunks), size))
        target = int(size * 0.75)
        self.assertLess(sum(length for _, length in chunks), target, chunks)
        self.assertFalse(any(offset <= target < offset + length for offset, length in chunks), chunks)
        view.seek(0.75)
        _, sought = view.wait_for_position(0.74, PLAY_SECONDS)
        self.assertIsNotNone(sought, "the film did not play from 75 %")
        self.assertLess(sought.fraction, 0.9, sought)
        _, on = view.wait_for_position(sought.fraction + 1.0 / clips.FILM_SECONDS, 30)
        self.assertIsNotNone(on, "the film stopped after the seek at %s" % sought)
        self.step("playing from 75 %")

        # The state file lists written pieces a little later.
        def fetched_ahead():
            state = session.chunk_state(film.tth)
            return state and any(0.6 * size <= offset <= 0.85 * size for offset, _ in state[0])
        self.assertTrue(player_view.wait(fetched_ahead, 30), session.chunk_state(film.tth))

    def go_full_screen_and_back(self, session, view):
        """The popup's full-screen button makes the window fill the screen
        with the film; Esc gives the window back its size."""
        normal = session.geometry()
        view.click_full_screen()
        self.assertEqual(view.wait_for_window_size(view.screen_size(), 30), view.screen_size())
        wide = view.wait_for_band_width(view.screen_size()[0] * 0.9, 30)
        self.assertIsNotNone(wide, "the film did not fill the screen")
        screen.save(wide[0], screenshot_path("velmo3-player-fullscreen.png"))
        self.step("full screen")
        session.key("Escape")
        self.assertEqual(view.wait_for_window_size(normal[2:], 30), tuple(normal[2:]))

    def expect_the_outside_services_reached(self):
        """The pre-roll's stage reports in order with the description's
        counting fields, the bottom banner's picture, the presence pings."""
        requests = self.world.outside.requests[self.requests_before:]
        reports = [r for r in requests if r.path == "/cgi-bin/event.cgi"]
        stages = [int(r.arg("type")) for r in reports]
        self.assertEqual(stages, list(range(len(stages))), reports)
        self.assertGreaterEqual(len(stages), 4, reports)
        for report in reports:
            self.assertEqual({name: report.arg(name[3:]) for name in outside_world.COUNTING_FIELDS},
                             outside_world.COUNTING_FIELDS, report)
        self.assertTrue([r for r in requests if r.path == "/media/banner.png"],
                        "the bottom banner's picture was never shown")
        pings = [r for r in requests if r.host == PRESENCE_HOST and r.path == "/ping"]
        self.assertTrue(pings, requests)
        self.assertEqual(pings[0].arg("app"), "velmo3")
        self.assertTrue((pings[0].arg("tm") or "").isdigit(), pings[0])


class NotMedia(PlayerTestCase):
    def test_a_file_that_is_not_media_shows_the_error_note(self):
        notes = self.world.dc.files[NOT_MEDIA]
        # A link handed over with "video" plays at once.
        session = self.start_player([notes.magnet("&video=1")])
        view = player_view.PlayerView(session)
        self.wait_for_stage(0)
        self.step("advertisement reported")
        note = view.wait_for_error_note(PLAY_SECONDS)
        self.step("error note on the screen" if note else "no error note")
        # Kept either way: without the note it shows what the player showed instead.
        shown = screen.shoot(screenshot_path("velmo3-player-error.png"))
        self.assertIsNotNone(note, "no error note on the player")
        # The failed file's note stands on the background, not on the
        # advertisement's last picture.
        self.assertFalse(view.shows_advert(shown), "the advertisement's picture stayed behind the error note")


if __name__ == "__main__":
    e2e_script.run_tests()
