"""The page's player popup and downloads view as a user sees and reaches them
on the screen: where the popup's box and its controls are (the page's
stylesheet puts a 640 x 480 box in the middle of the window, or the whole
window in full screen, with a 44 pixel control panel along its bottom whose
top 8 pixels are the progress bar), and waits on what the screen shows.
"""

import re
import subprocess
import time

import screen

BOX_SIZE = (640, 480)
CONTROLS_HEIGHT = 44
PROGRESS_HEIGHT = 8
# The full-screen button: right 44 px, top 13 px in the control panel, one
# character of 16 px.
FULL_BUTTON_FROM_RIGHT = 44 + 8
FULL_BUTTON_FROM_TOP = 13 + 10
# Colours of the page's stylesheets.
PLAY_BUTTON_BLUE = (0x1f, 0x6f, 0xc5)       # a usable play button of a download row
PROGRESS_BACK = (0x3a, 0x41, 0x4b)          # the progress bar
PROGRESS_LINE = (0x1f, 0x8f, 0xe5)          # its played part
ERROR_RED = (0xff, 0x8a, 0x80)              # the error note's text
ADVERT_YELLOW = (0xc0, 0xc0, 0x00)          # a colour bar of the advertisement (clips.py)
# The downloads view's rows start below the header and the control bar (and
# the banner strip above them, when it shows), in the window.
ROWS_TOP = 100
POLL_SECONDS = 0.2


def wait(condition, seconds):
    """Polls condition until it gives a true value or the time is up; returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(POLL_SECONDS)  # between polls of the condition, not a wait for an outcome


class PlayerView:
    def __init__(self, session):
        self.session = session

    # ------------------------------------------------------------ geometry

    def screen_size(self):
        text = subprocess.run(["xwininfo", "-root"], check=True, stdout=subprocess.PIPE, timeout=30).stdout.decode()
        return (int(re.search(r"Width:\s+(\d+)", text).group(1)), int(re.search(r"Height:\s+(\d+)", text).group(1)))

    def box(self):
        """The popup's player box on the screen (left, top, right, bottom)."""
        x, y, width, height = self.session.geometry()
        if (width, height) == self.screen_size():
            return x, y, x + width, y + height
        left, top = x + (width - BOX_SIZE[0]) // 2, y + (height - BOX_SIZE[1]) // 2
        return left, top, left + BOX_SIZE[0], top + BOX_SIZE[1]

    def controls_top(self):
        return self.box()[3] - CONTROLS_HEIGHT

    # ------------------------------------------------------------ the downloads view

    def wait_for_play_button(self, seconds):
        """The centre of the first row's usable play button, once it shows
        at the same place in two shots in a row: a row that has just come
        grows in and takes clicks only when it has fully appeared."""
        x, y, width, height = self.session.geometry()
        rows = (x, y + ROWS_TOP, x + width, y + height)
        seen = [None]

        def find():
            image = screen.shoot()
            for left, top, right, bottom in screen.find_colour_blocks(image, PLAY_BUTTON_BLUE, tolerance=16, box=rows):
                if 20 <= right - left <= 34 and 20 <= bottom - top <= 34:
                    centre, seen[0] = seen[0], ((left + right) // 2, (top + bottom) // 2)
                    return seen[0] if centre == seen[0] else None
            seen[0] = None
            return None
        return wait(find, seconds)

    # ------------------------------------------------------------ the popup

    def controls_shown(self, image):
        left, _, right, _ = self.box()
        y = self.controls_top() + PROGRESS_HEIGHT // 2
        close = 0
        for x in range(left, right, 4):
            p = image.pixel(x, y)
            if any(all(abs(p[i] - c[i]) <= 12 for i in range(3)) for c in (PROGRESS_BACK, PROGRESS_LINE)):
                close += 1
        return close > 0.8 * (right - left) / 4

    def show_controls(self, seconds=30):
        """Moves the pointer over the player (which shows its controls for a
        while) until the controls are on the screen; returns that screen."""
        left, top, right, bottom = self.box()
        centre = [(left + right) // 2, (top + bottom) // 2]

        def moved_and_shown():
            centre[0] += 3 if centre[0] < (left + right) // 2 + 30 else -30
            self.session.move_mouse(*centre)
            image = screen.shoot()
            return image if self.controls_shown(image) else None
        image = wait(moved_and_shown, seconds)
        if not image:
            raise AssertionError("the player's controls never showed")
        return image

    def seek(self, fraction):
        """A click on the progress bar at that share of its width."""
        self.show_controls()
        left, _, right, _ = self.box()
        self.session.click(left + fraction * (right - left), self.controls_top() + PROGRESS_HEIGHT // 2)

    def click_full_screen(self):
        self.show_controls()
        self.session.click(self.box()[2] - FULL_BUTTON_FROM_RIGHT, self.controls_top() + FULL_BUTTON_FROM_TOP)

    def wait_for_window_size(self, size, seconds):
        size = tuple(size)
        last = [None]

        def reached():
            last[0] = tuple(self.session.geometry()[2:])
            return last[0] == size
        wait(reached, seconds)
        return last[0]

    # ------------------------------------------------------------ the film

    def wait_for_film(self, seconds):
        """The film's time band, once the film shows."""
        return wait(lambda: screen.find_band(screen.shoot()), seconds)

    def wait_for_position(self, fraction, seconds):
        """(image, band) of the first shot in which the film is at least at
        that share of its length; (None, None) when none comes in time."""
        found = [(None, None)]

        def reached():
            image = screen.shoot()
            band = screen.find_band(image)
            if band and band.fraction >= fraction:
                found[0] = (image, band)
                return True
            return False
        wait(reached, seconds)
        return found[0]

    def wait_for_band_width(self, width, seconds):
        """(image, band) of the first shot in which the film's band is at
        least that wide; None when none comes in time."""
        def wide():
            image = screen.shoot()
            band = screen.find_band(image)
            return (image, band) if band and band.right - band.left >= width else None
        return wait(wide, seconds)

    def shows_advert(self, image):
        """Whether the advertisement's colour bars are in the player box of this screen."""
        bars = screen.find_colour_blocks(image, ADVERT_YELLOW, tolerance=24, box=self.box(), step=4)
        return any(right - left >= 60 and bottom - top >= 150 for left, top, right, bottom in bars)

    def wait_for_advert(self, seconds):
        """The screen once the advertisement's colour bars show in the player."""
        def shown():
            image = screen.shoot()
            return image if self.shows_advert(image) else None
        return wait(shown, seconds)

    def wait_for_error_note(self, seconds):
        """The error note's text block in the player box, once it shows."""
        def shown():
            blocks = screen.find_colour_blocks(screen.shoot(), ERROR_RED, tolerance=40, box=self.box())
            if not blocks:
                return None
            # A line of text (its words in a row), not a stray pixel of that colour.
            middle = (blocks[0][1] + blocks[0][3]) // 2
            line = [b for b in blocks if b[1] - 4 <= middle <= b[3] + 4]
            left, right = min(b[0] for b in line), max(b[2] for b in line)
            return (left, line[0][1], right, line[0][3]) if right - left >= 150 else None
        return wait(shown, seconds)
