"""The world of the velmo3 tests that reach the page's outside services:
the advertising network's media, every outside host the page's scripts
name answered on loopback (sandbox.py), a window manager, and the hub with
the throttled peer sharing the test's files (dc_world.py).
"""

import os
import shutil
import tempfile

import clips
import dc_world
import outside_world
import sandbox

PRESENCE_HOST = "presence.velmo.invalid"
# The bounds of these tests' waits for velmo3 to start and for the player.
# Generous: the machine is shared by parallel builds and tests.
SETUP_SECONDS = 90
PLAY_SECONDS = 90


class PlayerWorld:
    """shared: {file name: function(path) that makes it} for the peer to
    share, in that order; outside_class: what answers the outside hosts."""

    def __init__(self, shared, outside_class=outside_world.OutsideWorld):
        self.work = tempfile.mkdtemp(prefix="velmo-e2e.")
        share = os.path.join(self.work, "share")
        media = os.path.join(self.work, "media")
        os.makedirs(share)
        os.makedirs(media)
        for name, make in shared.items():
            make(os.path.join(share, name))
        served = {"advert.mp4": clips.make_advert(os.path.join(media, "advert.mp4")),
                  "banner.png": clips.make_banner(os.path.join(media, "banner.png"))}
        hosts = sandbox.outside_hosts()
        if not hosts:
            raise RuntimeError("the page's scripts name no outside host")
        hosts.setdefault(PRESENCE_HOST, {80})
        sandbox.fake_hosts(hosts)
        self.outside = outside_class(hosts, served, PRESENCE_HOST)
        self.window_manager = sandbox.start_window_manager(self.work)
        self.dc = dc_world.DCWorld(self.work, share)

    def stop(self):
        self.dc.stop()
        self.window_manager.terminate()
        self.window_manager.wait(30)
        self.outside.stop()
        shutil.rmtree(self.work, ignore_errors=True)
