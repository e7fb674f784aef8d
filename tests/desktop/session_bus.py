"""What the tray and notification tests need around the desktop application: a private D-Bus
session, an X display, a throwaway home with a forged store, stand-in tools on PATH, and the
application started in it.

Nothing here touches the machine's own session bus or display: every test gets a bus of its own,
and the display is the one run.sh started (DISPLAY), or an Xvfb started here when there is none.
"""

import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("KORVANE_BUILD_DIR", REPO / "build")).resolve()
DESKTOP_BINARY = BUILD_DIR / "korvane-agent-desktop"
FORGE = REPO / "tools" / "forge" / "forge.py"


def wait_for(ready, limit=20.0, step=0.05, pump=None):
    """Calls `ready` until it answers something true or `limit` seconds pass; gives its answer.
    `pump` runs between the calls (a GLib loop's iteration, so services in this process answer)."""
    end = time.monotonic() + limit
    while True:
        answer = ready()
        if answer or time.monotonic() > end:
            return answer
        if pump is not None:
            pump(step)
        else:
            time.sleep(step)


class PrivateBus:
    """A dbus-daemon of its own for one test."""

    def __init__(self):
        self.process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            self.close()
            raise RuntimeError("dbus-daemon printed no address")

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process.stdout.close()


class Display:
    """The X display to use: DISPLAY when it is set, else an Xvfb of our own."""

    def __init__(self):
        self.process = None
        self.name = os.environ.get("DISPLAY")
        if self.name:
            return
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            self.close()
            raise RuntimeError("Xvfb gave no display number")
        self.name = ":" + number

    def close(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class AgentHome:
    """A temporary home with the application's data folder, its config, and stand-in tools."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="korvane-desktop-")
        self.root = Path(self._dir.name)
        self.home = self.root / "home"
        self.data = self.home / ".local" / "share" / "KorvaneAgent"
        self.tools = self.root / "tools"
        self.runtime = self.root / "runtime"
        self.games = self.root / "games"
        for folder in (self.data, self.tools, self.runtime, self.games):
            folder.mkdir(parents=True)
        self.runtime.chmod(0o700)
        self.calls = self.root / "calls.log"
        # A port nobody listens on: uploads fail at once and the queue stays as forged.
        refused = free_port()
        self.ui_port = free_port()
        self.write_config(
            'backend_url = "http://127.0.0.1:%d"\n' % refused
            + "telemetry = false\n"
            + "open_browser = false\n"
            + "poll_interval_s = 1.0\n"
            + "ui_port = %d\n" % self.ui_port
            + 'replay_dirs = ["%s"]\n' % self.games
            + 'results_dirs = ["%s"]\n' % self.games)
        # The browser: every call is recorded, nothing opens.
        self.define_tool("xdg-open", "exit 0")

    def write_config(self, text):
        (self.data / "config.toml").write_text(text, encoding="utf-8")

    def define_tool(self, name, body):
        """A /bin/sh stand-in first on PATH that records its call (name and arguments, one line)
        and then runs `body`."""
        script = self.tools / name
        script.write_text('#!/bin/sh\nprintf "%%s\\n" "%s $*" >> "%s"\n%s\n' % (name, self.calls, body))
        script.chmod(0o755)

    def calls_of(self, name):
        if not self.calls.exists():
            return []
        return [line.split(" ", 1)[1] if " " in line else "" for line in
                self.calls.read_text(encoding="utf-8").splitlines() if line.split(" ", 1)[0] == name]

    def forge_store(self, statuses):
        """The store with one forged battle per entry of `statuses` ("sent", "pending", "rejected"),
        in that order."""
        db = self.data / "agent.db"
        subprocess.run(["/usr/bin/python3", str(FORGE), "store", "--out", str(db), "--battles",
                        str(len(statuses)), "--seed", "16"], check=True, stdout=subprocess.DEVNULL)
        with sqlite3.connect(db) as conn:
            ids = [row[0] for row in conn.execute("SELECT rowid FROM battles ORDER BY rowid")]
            for rowid, status in zip(ids, statuses):
                conn.execute("UPDATE battles SET status = ? WHERE rowid = ?", (status, rowid))
        return db

    def set_status(self, count, old, new):
        """Moves `count` battles from status `old` to `new`, as an upload or a user would."""
        with sqlite3.connect(self.data / "agent.db") as conn:
            conn.execute("UPDATE battles SET status = ? WHERE rowid IN "
                         "(SELECT rowid FROM battles WHERE status = ? ORDER BY rowid LIMIT ?)", (new, old, count))

    def log_text(self):
        log = self.data / "agent.log"
        return log.read_text(encoding="utf-8", errors="replace") if log.exists() else ""

    def env(self, bus=None, display=None, extra=None):
        env = {
            "HOME": str(self.home),
            "PATH": "%s:%s" % (self.tools, os.environ.get("PATH", "/usr/bin:/bin")),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "LANG": "C.UTF-8",
            # GTK's own allocations are not the agent's leaks.
            "ASAN_OPTIONS": "detect_leaks=0",
            "KORVANE_NO_WEBVIEW": "1",
            "NO_AT_BRIDGE": "1",
        }
        if bus is not None:
            env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        if display is not None:
            env["DISPLAY"] = display.name
        env.update(extra or {})
        return env

    def start(self, args=(), **env_args):
        out = open(self.root / "stdout.log", "ab")
        err = open(self.root / "stderr.log", "ab")
        try:
            return subprocess.Popen([str(DESKTOP_BINARY), *args], env=self.env(**env_args), cwd=self.root,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        finally:
            out.close()
            err.close()

    def output(self):
        return "\n".join((self.root / name).read_text(errors="replace") for name in ("stdout.log", "stderr.log")
                         if (self.root / name).exists())

    def close(self):
        self._dir.cleanup()


def end(process, limit=10.0):
    """Stops a process that is still running (SIGTERM, then SIGKILL) and gives its exit status."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(limit)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


def have(*programs):
    return all(shutil.which(p) for p in programs)
