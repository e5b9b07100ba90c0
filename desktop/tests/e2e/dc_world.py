"""The Direct Connect side: the test hub and a real client (eiskaltdcpp-daemon)
sharing the test media with its uploads throttled, so that the engine's
download of the film takes long enough to play, seek and look while it runs.
Hub, client and helpers come from tests/support (e2e_script.py puts it on
the module path).
"""

import os

from child_processes import Children
from loopback_dc_peers import Daemon, Hub, tiger_tree_hash

PEER_NICK = "filmpeer"
# The client's upload limit in KiB/s (its own throttle, for every upload):
# about 1.7 times the film's bit rate, so the film plays without stalling
# while its download takes over a minute.
PEER_UPLOAD_KIB = 300


class SharedFile:
    def __init__(self, path):
        self.path = path
        self.name = os.path.basename(path)
        self.size = os.path.getsize(path)
        self.tth = tiger_tree_hash(path)

    def magnet(self, extra=""):
        return "magnet:?xt=urn:tree:tiger:%s&dn=%s&xl=%d%s" % (self.tth, self.name, self.size, extra)


class DCWorld:
    """Starts the hub and the throttled peer on 127.0.0.1 with the files of
    share_dir shared and hashed; stop() ends both."""

    def __init__(self, work, share_dir):
        self.children = Children()
        try:
            self.hub = Hub(self.children, work)
            self.peer = Daemon(self.children, work, PEER_NICK, share_dir=share_dir, extra_settings=[
                ("EnableThrottle", "int", "1"),
                ("TimeDependentThrottle", "int", "0"),
                ("MaxUploadSpeedMain", "int", str(PEER_UPLOAD_KIB)),
                ("MaxDownloadSpeedMain", "int", "0"),
            ])
            self.peer.wait_hashed()
            self.peer.join(self.hub)
            self.hub.online(PEER_NICK)
            self.peer.wait_throttled()
        except BaseException:
            self.children.stop_all()
            raise
        self.files = {name: SharedFile(os.path.join(share_dir, name)) for name in sorted(os.listdir(share_dir))}

    def stop(self):
        self.children.stop_all()
        self.hub.control_in.close()
        self.hub.control.close()
        self.hub.process.stdout.close()
