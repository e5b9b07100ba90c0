#!/usr/bin/python3
"""velmo3 as a new user meets it, following the README's "Connecting to a
hub" on a fresh home folder: the settings file holds only the README's
example with the hub's address, port and a nick put in. The hub sends no
$UserIP (as many hubs do) and there is no port-check service, so the
automatic connection mode has to end up passive. Then, driven with the
mouse and keyboard: a text search of two words lists the peer's file,
whose name joins them with dots, a click on it downloads it, and a magnet
link handed to a later start downloads another file; both arrive
byte-equal in the default download folder.

    new_user_e2e_test.py --velmo3 PROGRAM --screenshots DIR [unittest options]

How it runs and where the screenshots go: e2e_script.py.
"""

import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
import e2e_script  # noqa: E402

e2e_script.begin(__doc__)

import sandbox  # noqa: E402
import screen  # noqa: E402
from child_processes import Children, wait_until  # noqa: E402
from dc_world import SharedFile  # noqa: E402
from e2e_script import REPO, screenshot_path  # noqa: E402
from loopback_dc_peers import Daemon, Hub  # noqa: E402

# Generous: the machine is shared by parallel builds and tests.
SETUP_SECONDS = 120
README = os.path.join(REPO, "README.md")
PEER_NICK = "harbourpeer"
USER_NICK = "Anna"
# A title of two words, its file named as the network names films.
SEARCHED = "Harbour.Evening.2019.mp4"
SEARCH_TEXT = "harbour evening"
MAGNET_FILE = "meadow-morning.mp4"
# The page's colours (desktop/src/css/common.css).
HEADER = (0x1D, 0x27, 0x33)
ACTIVE_TAB = (0xF3, 0xF4, 0xF6)
TAB_TEXT = (0xC9, 0xD3, 0xDF)
FIELD_BORDER = (0xAD, 0xAD, 0xAF)
LINK_BLUE = (0x1F, 0x6F, 0xC5)
WHITE = (0xFF, 0xFF, 0xFF)


def readme_settings_example():
    """The settings file's example from the README's "Connecting to a hub",
    as the README shows it (the indented block of the section)."""
    with open(README, encoding="utf-8") as readme:
        text = readme.read()
    section = text.split("## Connecting to a hub", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"\n((?:    .*\n|\n)*?    </Talvorn>\n)", section).group(1)
    return "\n".join(line[4:] for line in block.strip("\n").split("\n")) + "\n"


def settings_for(hub_port):
    """The README's example with the test hub's address, port and the nick."""
    example = readme_settings_example()
    for old, new in (("dc.example.org", "127.0.0.1"), (">4111<", ">%d<" % hub_port), (">Anna<", ">%s<" % USER_NICK)):
        if old not in example:
            raise AssertionError("the README's example has no %r" % old)
        example = example.replace(old, new)
    return example


def make_video(path, seconds):
    """A short real video (H.264 in mp4)."""
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-threads", "2",
                    "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=%d" % seconds,
                    "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", path],
                   check=True, timeout=120)
    return path


class World:
    """The hub without $UserIP and a peer sharing two short videos."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="velmo-e2e.")
        share = os.path.join(self.work, "share")
        os.makedirs(share)
        make_video(os.path.join(share, SEARCHED), 6)
        make_video(os.path.join(share, MAGNET_FILE), 4)
        self.files = {name: SharedFile(os.path.join(share, name)) for name in (SEARCHED, MAGNET_FILE)}
        self.window_manager = sandbox.start_window_manager(self.work)
        self.children = Children()
        try:
            self.hub = Hub(self.children, self.work, ["--no-user-ip"])
            self.peer = Daemon(self.children, self.work, PEER_NICK, share_dir=share)
            self.peer.wait_hashed()
            self.peer.join(self.hub)
            self.hub.online(PEER_NICK)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        self.children.stop_all()
        self.window_manager.terminate()
        self.window_manager.wait(30)
        shutil.rmtree(self.work, ignore_errors=True)


setUpModule, tearDownModule = e2e_script.shared_world(World)


def rows_of(image, colour, x, top, bottom):
    """The rows from top to bottom in which column x has the colour."""
    return [y for y in range(top, bottom) if image.pixel(x, y) == colour]


def text_groups(blocks, gap):
    """Blocks of one text colour joined into words and phrases: left to right,
    a block closer than gap to the group before joins it."""
    groups = []
    for block in sorted(blocks):
        if groups and block[0] - groups[-1][2] < gap:
            last = groups[-1]
            groups[-1] = (last[0], min(last[1], block[1]), max(last[2], block[2]), max(last[3], block[3]))
        else:
            groups.append(block)
    return groups


def text_rows(blocks):
    """Blocks of one text colour joined into lines: top to bottom, a block
    that overlaps the line before in height joins it."""
    rows = []
    for block in sorted(blocks, key=lambda block: block[1]):
        if rows and block[1] <= rows[-1][3]:
            last = rows[-1]
            rows[-1] = (min(last[0], block[0]), last[1], max(last[2], block[2]), max(last[3], block[3]))
        else:
            rows.append(block)
    return rows


class NewUser(e2e_script.Velmo3TestCase):
    LOG_NAME = "velmo3-new-user.log"

    def test_the_readme_leads_to_a_search_and_a_download(self):
        session = self.start_velmo3(self.world.hub.port, SETUP_SECONDS, player=False,
                                    settings=settings_for(self.world.hub.port))

        self.reach_the_hub(session)
        self.search_and_click_the_hit(session)
        self.download_by_magnet(session)
        self.open_the_settings(session)

    def reach_the_hub(self, session):
        """The engine logs in as the README's nick and, with no address of its
        own known, announces passive mode; the page's first text goes."""
        self.world.hub.online(USER_NICK, SETUP_SECONDS)

        def announced_passive():
            infos = [c for c in self.world.hub.received(USER_NICK) if c.startswith(b"$MyINFO ")]
            return infos and b",M:P," in infos[-1]
        wait_until(announced_passive, SETUP_SECONDS, "the engine to announce passive mode to the hub", interval=0.2)
        self.step("logged into the hub, passive")
        x, y, width, height = session.geometry()

        def greeting_shown():
            image = screen.shoot()
            # The page's first text is grey on the page's grey; the
            # greeting's tiles are white cards.
            blocks = screen.find_colour_blocks(image, WHITE, tolerance=0, box=(x, y + 100, x + width, y + height),
                                               step=4)
            return image if any(r - l > 150 and b - t > 90 for l, t, r, b in blocks) else None
        image = wait_until(greeting_shown, SETUP_SECONDS, "the page to show the greeting", interval=0.5)
        screen.save(image, screenshot_path("velmo3-new-user-hub-reached.png"))
        self.step("the page shows the greeting")

    def header(self, session, image):
        """(top, bottom) screen rows of the page's dark header."""
        x, y, _, height = session.geometry()
        rows = rows_of(image, HEADER, x + 4, y, y + height)
        self.assertTrue(rows, "no header on the screen")
        return rows[0], rows[-1]

    def search_and_click_the_hit(self, session):
        x, y, width, height = session.geometry()
        image = screen.shoot()
        top, bottom = self.header(session, image)
        tab = screen.find_colour_blocks(image, ACTIVE_TAB, tolerance=2, box=(x, top, x + width, bottom + 1))
        self.assertTrue(tab, "no active tab in the header")
        downloads_tab = max(tab, key=lambda block: (block[2] - block[0]) * (block[3] - block[1]))
        # Right of the active "Загрузки": "Шара (n)", then "Поиск".
        words = screen.find_colour_blocks(image, TAB_TEXT, tolerance=30,
                                          box=(downloads_tab[2] + 2, downloads_tab[1], x + width, bottom), step=1)
        tabs = text_groups(words, 12)
        self.assertGreaterEqual(len(tabs), 2, "the tabs were not found right of %r: %r" % (downloads_tab, tabs))
        self.downloads_tab = downloads_tab
        search_tab = tabs[1]
        session.click((search_tab[0] + search_tab[2]) / 2, (search_tab[1] + search_tab[3]) / 2)

        def search_field():
            shot = screen.shoot()
            fields = screen.find_colour_blocks(shot, FIELD_BORDER, tolerance=6,
                                               box=(x, bottom + 1, x + width, bottom + 45), step=1)
            fields = [f for f in fields if f[2] - f[0] > 120]
            return (shot, fields[0]) if fields else None
        _, field = wait_until(search_field, SETUP_SECONDS, "the search form to show", interval=0.5)
        session.click(field[0] + 20, (field[1] + field[3]) / 2)
        subprocess.run(["xdotool", "type", "--delay", "50", SEARCH_TEXT], check=True, timeout=60)
        session.key("Return")
        self.step("searched for %r" % SEARCH_TEXT)

        def hit_shown():
            shot = screen.shoot()
            # The search's tab is a blue block; the hit's name is blue text in
            # the table below it.
            blues = screen.find_colour_blocks(shot, LINK_BLUE, tolerance=10,
                                              box=(x, bottom + 45, x + width, y + height), step=1)
            tabs = [b for b in blues if b[3] - b[1] >= 14]
            if not tabs:
                return None
            texts = [b for b in blues if b[1] > tabs[0][3] + 20 and b[3] - b[1] < 14]
            # A line of text, not the blue sort arrow of the table's header.
            rows = [row for row in text_rows(texts) if row[3] - row[1] >= 8]
            return (shot, rows) if rows else None
        shot, hits = wait_until(hit_shown, SETUP_SECONDS, "the search to list a hit", interval=0.5)
        screen.save(shot, screenshot_path("velmo3-new-user-search.png"))
        self.assertEqual(len(hits), 1, "one hit row expected: %r" % hits)
        self.step("the search lists a hit")

        # A click on its name downloads it. (So small a file may finish
        # before the page's list of active downloads ever shows it.)
        mark = session.mark()
        hit = hits[0]
        session.click(hit[2] - 10, (hit[1] + hit[3]) / 2)
        self.wait_downloaded(session, SEARCHED, mark)
        self.step("the hit downloaded")

    def download_by_magnet(self, session):
        mark = session.mark()
        session.hand_over(self.world.files[MAGNET_FILE].magnet())
        self.wait_downloaded(session, MAGNET_FILE, mark)
        self.step("the magnet link downloaded")
        # The downloads view with both finished files.
        left, top, right, bottom = self.downloads_tab
        session.click((left + right) / 2, (top + bottom) / 2)

        def downloads_open():
            shot = screen.shoot()
            return shot if shot.pixel((left + right) // 2, top + 2) == ACTIVE_TAB else None
        shot = wait_until(downloads_open, SETUP_SECONDS, "the downloads tab to open", interval=0.5)
        screen.save(shot, screenshot_path("velmo3-new-user-downloads.png"))

    def open_the_settings(self, session):
        """The settings dialog, where the README says the mode shows
        ("Режим соединения"): for people to look at."""
        x, y, width, _ = session.geometry()
        image = screen.shoot()
        top, bottom = self.header(session, image)
        # The white link at the header's right end ("Настройки"; the logo's
        # white text is at its left end).
        words = text_groups(screen.find_colour_blocks(image, WHITE, tolerance=0,
                                                      box=(x + width // 2, top, x + width, bottom), step=1), 12)
        self.assertTrue(words, "no settings link in the header")
        link = words[-1]
        session.click((link[0] + link[2]) / 2, (link[1] + link[3]) / 2)

        def dialog_open():
            # The dialog's backdrop darkens the whole page, header included.
            shot = screen.shoot()
            return shot if shot.pixel(x + 4, top + 2) != HEADER else None
        shot = wait_until(dialog_open, SETUP_SECONDS, "the settings dialog to open", interval=0.5)
        # The mode's field follows the engine's status, which the page has
        # polled since long before the downloads.
        screen.save(shot, screenshot_path("velmo3-new-user-settings.png"))

    def wait_downloaded(self, session, name, since):
        """The page reports the file finished; it is in the default download
        folder, byte-equal with the peer's."""
        session.wait_line(r"finish download:.*%s" % re.escape(name), SETUP_SECONDS, since=since)
        path = os.path.join(session.downloads, name)
        shared = self.world.files[name]
        self.assertTrue(filecmp.cmp(path, shared.path, shallow=False), "%s differs from the peer's" % name)


if __name__ == "__main__":
    e2e_script.run_tests()
