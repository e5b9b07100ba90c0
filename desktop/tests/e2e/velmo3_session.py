"""velmo3 as a user runs it, with a home of its own: the engine's settings
file written before the start (the engine logs into the test hub), the
page's console read from standard error (VELMO3_LOG_CONSOLE=1), and the
window driven with xdotool.
"""

import os
import re
import subprocess
import threading
import time

from loopback_dc_peers import loopback_engine_settings, write_engine_settings

WINDOW_TITLE = "Velmo 3.2.0.5"
ENGINE_NICK = "velmo3user"
# The page's console line once the plug-in has answered with the engine's address.
PAGE_CONNECTED = "Talv Plugin > ver:"


class SessionError(Exception):
    pass


class Velmo3Session:
    """One run of velmo3 in home (a fresh folder). Every wait is bounded."""

    def __init__(self, program, home, hub_port, arguments=(), environment=None, settings=None):
        self.home = home
        self.config = os.path.join(home, ".config", "talvorn")
        os.makedirs(self.config, exist_ok=True)
        self.downloads = os.path.join(home, "Downloads") + "/"
        # The engine reads its settings from there at start: into the test
        # hub, unless the caller gives the file's text (settings).
        conf = os.path.join(self.config, "conf.xml")
        if settings is None:
            write_engine_settings(conf, loopback_engine_settings(hub_port, ENGINE_NICK, self.downloads)
                                  + [("MinSearchInterval", "int", "2")])
        else:
            with open(conf, "w", encoding="utf-8") as out:
                out.write(settings)
        runtime = os.path.join(home, ".run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = {name: value for name, value in os.environ.items() if name != "QTWEBKIT_PLUGIN_PATH"}
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   XDG_RUNTIME_DIR=runtime, VELMO3_LOG_CONSOLE="1")
        env.update(environment or {})
        # A later start of the program for this home (it hands its links over).
        self.environment = env
        self.program = program
        self.lines = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen([program] + list(arguments), env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self.read_output, daemon=True).start()
        self.window = None

    def read_output(self):
        with self.process.stdout:
            for raw in self.process.stdout:
                with self.changed:
                    self.lines.append(raw.decode("utf-8", errors="replace").rstrip("\n"))
                    self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def output(self):
        with self.changed:
            return "\n".join(self.lines)

    def wait_line(self, pattern, seconds, since=0):
        """The first output line from index since on that matches the regular
        expression; raises SessionError when none comes in time."""
        expression = re.compile(pattern)
        deadline = time.monotonic() + seconds
        with self.changed:
            while True:
                for line in self.lines[since:]:
                    if expression.search(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    raise SessionError("velmo3 printed no line matching %r in %d s" % (pattern, seconds))
                self.changed.wait(min(left, 1.0))

    def mark(self):
        with self.changed:
            return len(self.lines)

    def hand_over(self, link, seconds=60):
        """A later start of the program with the link, as a desktop's link
        handler starts it: it hands the link over and ends (with its own
        status, not looked at)."""
        subprocess.run([self.program, link], env=self.environment, timeout=seconds,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # ------------------------------------------------------------ the window

    def find_window(self, seconds=60):
        output = run(["xdotool", "search", "--sync", "--name", "^%s$" % re.escape(WINDOW_TITLE)], seconds)
        self.window = output.split()[-1]
        return self.window

    def geometry(self):
        """(x, y, width, height) of the window on the screen."""
        text = run(["xwininfo", "-id", self.window], 30)
        values = {key: int(re.search(r"%s:\s+(-?\d+)" % key, text).group(1))
                  for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")}
        return (values["Absolute upper-left X"], values["Absolute upper-left Y"], values["Width"],
                values["Height"])

    def move_mouse(self, x, y):
        """Moves the pointer to screen coordinates."""
        run(["xdotool", "mousemove", "--sync", str(int(x)), str(int(y))], 30)

    def click(self, x, y):
        """A left click at screen coordinates."""
        self.move_mouse(x, y)
        run(["xdotool", "click", "1"], 30)

    def key(self, name):
        run(["xdotool", "windowfocus", "--sync", self.window, "key", "--clearmodifiers", name], 30)

    # ------------------------------------------------------------ the engine's files

    def chunk_state(self, tth):
        """(chunks, file size) from the engine's state file of an unfinished
        download: chunks as (offset, size) pairs; None when there is no such
        file (not started, or finished)."""
        path = os.path.join(self.config, "Incomplete", tth + ".xml")
        try:
            with open(path) as state:
                text = state.read()
        except FileNotFoundError:
            return None
        size = re.search(r"<Size>(\d+)</Size>", text)
        chunks = [(int(offset), int(length)) for offset, length in
                  re.findall(r'<Chunk offset="(\d+)" size="(\d+)"', text)]
        return chunks, int(size.group(1)) if size else 0

    def completed_on_disk(self, name, size):
        path = os.path.join(self.downloads, name)
        return os.path.exists(path) and os.path.getsize(path) == size

    # ------------------------------------------------------------ the end

    def quit(self, seconds=60):
        """SIGTERM, as the system ends a program; returns the exit status."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                return self.process.wait(seconds)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(seconds)
                raise SessionError("velmo3 did not end within %d s of SIGTERM" % seconds)
        return self.process.returncode


def run(command, seconds):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=seconds).stdout.decode(errors="replace")
