"""The end-to-end tests' own world: a network namespace with only loopback,
a mount namespace in which /etc/hosts maps the page's outside host names to
127.0.0.1, and an Xvfb server of the test's own.

A test script calls enter() first (e2e_script.begin does): outside the
namespaces it re-runs itself under `unshare -mn` and desktop/tests/with-xvfb;
inside it brings loopback up and lays the hosts file over /etc/hosts (a bind
mount that only this mount namespace sees, so the machine's own file is
never touched).
"""

import os
import re
import subprocess
import sys
import tempfile
import time

MARK = "VELMO_E2E_IN_SANDBOX"
HERE = os.path.dirname(os.path.abspath(__file__))
WITH_XVFB = os.path.join(os.path.dirname(HERE), "with-xvfb")
PAGE_SCRIPTS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "src", "js")

# A URL of the page's configuration that names an outside host: the tests
# answer every such host on loopback.
OUTSIDE_URL = re.compile(r"https?://([A-Za-z0-9.-]+\.invalid)(?::(\d+))?")


def enter():
    """Re-runs the calling script inside the sandbox; returns there."""
    if os.environ.get(MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    environment = dict(os.environ, **{MARK: "1"})
    command = ["unshare", "-mn", "--", WITH_XVFB, sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    os.execvpe("unshare", command, environment)


def outside_hosts(script_dir=PAGE_SCRIPTS):
    """{host name: set of ports} for every outside URL the page's scripts name."""
    hosts = {}
    for name in sorted(os.listdir(script_dir)):
        if not name.endswith(".js"):
            continue
        with open(os.path.join(script_dir, name), encoding="utf-8", errors="replace") as script:
            for match in OUTSIDE_URL.finditer(script.read()):
                hosts.setdefault(match.group(1).lower(), set()).add(int(match.group(2) or 80))
    return hosts


def fake_hosts(names):
    """Maps the names to 127.0.0.1 for this mount namespace (and its children)."""
    if os.environ.get(MARK) != "1":
        raise RuntimeError("fake_hosts outside the sandbox would change the machine's /etc/hosts")
    with open("/etc/hosts", encoding="utf-8", errors="replace") as current:
        text = current.read()
    lines = [text.rstrip("\n"), "# the end-to-end tests' outside world, on loopback"]
    lines += ["127.0.0.1\t%s" % name for name in sorted(names)]
    handle, path = tempfile.mkstemp(prefix="velmo-e2e-hosts.")
    with os.fdopen(handle, "w") as out:
        out.write("\n".join(lines) + "\n")
    os.chmod(path, 0o644)
    subprocess.run(["mount", "--bind", path, "/etc/hosts"], check=True)
    return path


def start_window_manager(home, seconds=60):
    """Openbox on the test's X server, so that a program's full-screen
    request is carried out as on a desktop (a bare X server leaves the
    window as it is). Returns its process once it manages the screen."""
    environment = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                       XDG_CACHE_HOME=os.path.join(home, ".cache"))
    log = open(os.path.join(home, "openbox.log"), "wb")
    process = subprocess.Popen(["openbox", "--sm-disable"], env=environment, stdin=subprocess.DEVNULL,
                               stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + seconds
    while b"window id #" not in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout:
        if process.poll() is not None or time.monotonic() >= deadline:
            process.kill()
            raise RuntimeError("openbox did not start managing the screen")
        time.sleep(0.1)  # between polls of the screen's property
    return process
