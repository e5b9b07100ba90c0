#!/usr/bin/python3
"""The world behind the page tests: the test hub, a real Direct Connect
client (eiskaltdcpp-daemon) sharing a few files, and the engine in its host
program, all on 127.0.0.1. Prints one JSON line with what the tests need,
then runs until its standard input closes, and ends everything it started.

    page_fixture.py WORK_DIR TALVORN_HOST

The caller runs it inside a loopback-only network namespace.
"""

import json
import os
import random
import sys

sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from child_processes import Children  # noqa: E402
from loopback_dc_peers import ENGINE_NICK, Daemon, Engine, Hub, tiger_tree_hash  # noqa: E402

PEER_NICK = "peer"
# Names that a page must show as text: Cyrillic and markup.
FILM_NAME = "Фильм.avi"
MARKUP_NAME = "<img src=x onerror=window.__injected=1>.avi"
SONG_NAME = "song.mp3"
# Fetched under a magnet name with a right-to-left override.
PHOTO_NAME = "holiday.bin"
# A local folder whose name holds one (a file's name may come from anyone).
OVERRIDE_FOLDER = "holiday_photo\u202egpj.exe"


def make_random_file(path, size, seed):
    generator = random.Random(seed)
    with open(path, "wb") as out:
        left = size
        while left > 0:
            chunk = min(left, 1 << 20)
            out.write(generator.randbytes(chunk))
            left -= chunk


def shared_files(share_dir):
    """The peer's share: four files, the film twice (in two folders) so that
    a search finds it in two results with one TTH."""
    files = {}
    for name, size, seed in ((FILM_NAME, 3 << 20, 1), (MARKUP_NAME, 200 << 10, 2), (SONG_NAME, 300 << 10, 3),
                             (PHOTO_NAME, 100 << 10, 4)):
        path = os.path.join(share_dir, name)
        make_random_file(path, size, seed)
        files[name] = {"name": name, "size": size, "tth": tiger_tree_hash(path)}
    copy_dir = os.path.join(share_dir, "copy")
    os.makedirs(copy_dir)
    make_random_file(os.path.join(copy_dir, FILM_NAME), 3 << 20, 1)
    return files


def main():
    work, host_program = sys.argv[1], sys.argv[2]
    children = Children()
    try:
        hub = Hub(children, work)
        share_dir = os.path.join(work, "peer-share") + "/"
        os.makedirs(share_dir)
        files = shared_files(share_dir)
        peer = Daemon(children, work, PEER_NICK, share_dir=share_dir)
        peer.wait_hashed()
        # As on a Russian hub: the client speaks cp1251 there.
        peer.call("hub.add", {"huburl": hub.url(), "enc": "CP1251"})
        hub.online(PEER_NICK)
        engine = Engine(children, host_program, work, hub)
        hub.online(ENGINE_NICK)
        local = os.path.join(work, "local")
        for folder in ("local/to-share/inner", "local/other", "local/downloads here",
                       "local/other/" + OVERRIDE_FOLDER):
            os.makedirs(os.path.join(work, folder), exist_ok=True)
        print(json.dumps({
            "address": "http://127.0.0.1:%d/" % engine.port,
            "token": engine.token,
            "files": files,
            "local": local + "/",
            "downloads": os.path.join(work, "engine-incoming") + "/",
        }), flush=True)
        sys.stdin.read()
    finally:
        children.stop_all()


if __name__ == "__main__":
    main()
