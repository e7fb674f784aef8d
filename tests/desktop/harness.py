"""A player's desktop for the tests of the desktop application.

Everything here is real: the built korvane-agent-desktop runs in a temporary home folder on the X
server that run.sh started (DISPLAY), with a private D-Bus session of its own, a game folder or a
store forged by tools/forge, an upload service on loopback and stand-ins for the desktop's tools
(the link opener, the process check) that record how they were called. The tests look at the
result the way a player or a desktop would: windows by title, their size, a screenshot, the log
file, what the application asks of services on the session bus.

Nothing is shared between two homes, so the tests may run one after another in one process.
"""

import ctypes
import ctypes.util
import http.server
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

from gi.repository import GLib

SOURCE_DIR = Path(__file__).resolve().parents[2]
FORGE = SOURCE_DIR / "tools" / "forge" / "forge.py"
WINDOW_TITLE = "Tarvelle"
# Where the journal's rows are in a 1180x820 window: below the menu bar and a banner or two. The
# band is one flat colour until rows are drawn there.
JOURNAL_BAND = "1180x400+0+200"
# Port 9 (discard) on loopback: nobody listens, so every outside call fails at once and nothing
# leaves the machine; uploads fail too unless a test gives a backend of its own.
DEAD_URL = "http://127.0.0.1:9"


def build_dir():
    return Path(os.environ.get("KORVANE_BUILD_DIR", SOURCE_DIR / "build")).resolve()


def desktop_binary():
    return build_dir() / "korvane-agent-desktop"


def have(*programs):
    return all(shutil.which(p) for p in programs)


def wait_for(what, check, timeout=30.0, step=0.1, pump=None, detail=None):
    """Calls check() until it answers something true and returns that. After `timeout` seconds the
    test fails, telling what it waited for and detail() when given. `pump` runs between the calls
    instead of a sleep (pump() below, so D-Bus services in this process answer meanwhile)."""
    deadline = time.monotonic() + timeout
    while True:
        answer = check()
        if answer:
            return answer
        if time.monotonic() > deadline:
            message = f"waited {timeout:.0f} s for {what}"
            if detail is not None:
                message += f": {detail()}"
            raise AssertionError(message)
        if pump is not None:
            pump(step)
        else:
            time.sleep(step)


def pump(seconds):
    """Lets this process's D-Bus services (on GLib's default main context) answer for a while."""
    context = GLib.MainContext.default()
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if not context.iteration(False):
            time.sleep(0.01)


def wait_exit(process, timeout):
    """The exit status, or None when the process still runs after `timeout` seconds."""
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def end(process, timeout=10.0):
    """Stops a process that still runs the way a session ends it (SIGTERM; SIGKILL when it is still
    there after `timeout` seconds) and gives its exit status."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        if wait_exit(process, timeout) is None:
            process.kill()
            process.wait()
    return process.returncode


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port_run(count=10):
    """The first of `count` consecutive loopback ports that are free now (the interface moves up such a run)."""
    for _ in range(50):
        first = free_port()
        if first + count > 65535:
            continue
        taken = []
        try:
            for port in range(first, first + count):
                s = socket.socket()
                taken.append(s)
                s.bind(("127.0.0.1", port))
            return first
        except OSError:
            continue
        finally:
            for s in taken:
                s.close()
    raise RuntimeError("no run of free ports")


# --- the private D-Bus session -------------------------------------------------------------------


class PrivateBus:
    """A dbus-daemon of the test's own; `address` goes to DBUS_SESSION_BUS_ADDRESS."""

    def __init__(self):
        self.process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,  # its notes on fd limits and activations are not ours
            text=True,
        )
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            self.close()
            raise RuntimeError("dbus-daemon gave no address")

    def close(self):
        end(self.process)
        self.process.stdout.close()


# --- the upload service --------------------------------------------------------------------------


class SlowBackend:
    """An upload service on loopback that holds every upload for `hold` seconds (or until released),
    so a scan pass that uploads stays inside its pass. Records each request's path."""

    def __init__(self, hold=0.0, status=200):
        self.hold = hold
        self.status = status
        self.requests = []
        self.arrived = threading.Event()
        self.released = threading.Event()
        backend = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                backend.requests.append(self.command + " " + self.path)
                backend.arrived.set()
                backend.released.wait(backend.hold)
                body = b'{"ok": true}'
                try:
                    self.send_response(backend.status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass  # the agent gave up waiting

            do_GET = answer
            do_POST = answer

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path="/api/wotb/battles"):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


# --- X: windows, their size, closing them, screenshots -------------------------------------------


def x_tool(*argv):
    run = subprocess.run(list(argv), capture_output=True, text=True, timeout=20)
    return run.stdout if run.returncode == 0 else ""


def windows_titled(title, pid=None):
    """Visible top-level windows whose title is exactly `title` (of process `pid` when given)."""
    argv = ["xdotool", "search", "--onlyvisible", "--name", "^" + re.escape(title) + "$"]
    found = [int(w) for w in x_tool(*argv).split()]
    if pid is not None:
        found = [w for w in found if window_pid(w) == pid]
    return found


def window_pid(window):
    out = x_tool("xprop", "-id", str(window), "_NET_WM_PID")
    match = re.search(r"= (\d+)", out)
    return int(match.group(1)) if match else None


def window_size(window):
    out = x_tool("xwininfo", "-id", str(window))
    width = re.search(r"Width: (\d+)", out)
    height = re.search(r"Height: (\d+)", out)
    return (int(width.group(1)), int(height.group(1))) if width and height else None


def window_min_size(window):
    """The minimum size the window asks the window manager for (WM_NORMAL_HINTS), or None."""
    out = x_tool("xprop", "-id", str(window), "WM_NORMAL_HINTS")
    match = re.search(r"minimum size: (\d+) by (\d+)", out)
    return (int(match.group(1)), int(match.group(2))) if match else None


class _ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class _Event(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(window):
    """Asks the window to close the way a window manager's close button does: a WM_DELETE_WINDOW
    client message (xdotool's windowkill/windowclose would destroy it under the program's feet)."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_Event)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the X display " + os.environ.get("DISPLAY", ""))
    try:
        event = _Event()
        event.client.type = 33  # ClientMessage
        event.client.display = display
        event.client.window = window
        event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.client.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
            raise RuntimeError("XSendEvent failed")
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def screenshot(path, window=None):
    """Writes a PNG of `window` (or of the whole screen) to `path`."""
    target = str(window) if window is not None else "root"
    subprocess.run(["import", "-window", target, str(path)], check=True, timeout=30, capture_output=True)
    return Path(path)


def distinct_colours(path, region=None):
    """How many different colours the picture has (within `region`, "WxH+X+Y", when given): one or
    two for an empty area, many where a page drew text and rows."""
    argv = ["convert", str(path)]
    if region:
        argv += ["-crop", region, "+repage"]
    out = subprocess.run(argv + ["-format", "%k", "info:"], capture_output=True, text=True, timeout=30)
    return int(out.stdout.strip() or 0)


def press_key(window, key):
    """Gives `window` the keyboard and presses `key` through XTEST, as a player's keyboard would
    (GTK ignores the synthetic events of xdotool's --window)."""
    x_tool("xdotool", "windowfocus", "--sync", str(window))
    x_tool("xdotool", "key", key)


# --- the player's home and the running application -----------------------------------------------


def _toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return f'"{value}"'
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_toml_value(item) for item in value) + "]"
    return str(value)


class DesktopHome:
    """A temporary home folder with the data folder's config.toml, a private D-Bus session, stand-in
    tools first on PATH, and the environment the application runs in; forges a game folder or a
    store there, starts korvane-agent-desktop and reads its log and what the tools were asked.

    `backend_url` is the upload service (a dead port unless a test gives one); configure() adds to
    or replaces the written settings. `start(env=...)` changes the environment of one start, a None
    value taking a variable away (DISPLAY for a machine without X, DBUS_SESSION_BUS_ADDRESS for one
    without a session bus)."""

    def __init__(self, backend_url=DEAD_URL, poll_interval_s=0.2):
        self.dir = Path(tempfile.mkdtemp(prefix="korvane-desktop-"))
        self.data = self.dir / ".local" / "share" / "KorvaneAgent"
        self.data.mkdir(parents=True)
        self.runtime = self.dir / "run"
        self.runtime.mkdir(mode=0o700)
        self.tools = self.dir / "tools"
        self.tools.mkdir()
        self.calls = self.dir / "calls.log"
        self.first_ui_port = free_port_run()
        self.bus = PrivateBus()
        self.process = None
        self.config = {}
        self.configure(poll_interval_s=poll_interval_s, ui_port=self.first_ui_port)
        # The link opener: every call is recorded, nothing opens.
        opener = self.define_tool("xdg-open", "exit 0")
        self.env = {
            "PATH": f"{self.tools}:{os.environ.get('PATH', '/usr/bin:/bin')}",
            "HOME": str(self.dir),
            "XDG_DATA_HOME": str(self.dir / ".local" / "share"),
            "XDG_CONFIG_HOME": str(self.dir / ".config"),
            "XDG_CACHE_HOME": str(self.dir / ".cache"),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
            "DISPLAY": os.environ.get("DISPLAY", ""),
            "LANG": "C.UTF-8",
            "KORVANE_BACKEND_URL": backend_url,
            "KORVANE_NO_TELEMETRY": "1",
            "KORVANE_TELEMETRY_URL": f"{DEAD_URL}/ping",
            "KORVANE_TANKOPEDIA_BASE": DEAD_URL,
            "KORVANE_VERSION_URL": f"{DEAD_URL}/version.json",
            "KORVANE_OPEN_COMMAND": str(opener),
            # GTK's leaks are not ours; the sanitizer build must not fail on them at exit.
            "ASAN_OPTIONS": "detect_leaks=0",
            # WebKit as root in a container: no namespace sandbox, no GPU compositing.
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "NO_AT_BRIDGE": "1",
        }

    @property
    def dava(self):
        return self.dir / ".local/share/Steam/steamapps/compatdata/444200/pfx/DAVAProject"

    @property
    def log_path(self):
        return self.data / "agent.log"

    @property
    def db_path(self):
        return self.data / "agent.db"

    def configure(self, **values):
        """Sets these settings beside the ones written before and rewrites config.toml."""
        self.config.update(values)
        lines = [f"{key} = {_toml_value(value)}" for key, value in self.config.items()]
        (self.data / "config.toml").write_text("\n".join(lines) + "\n", encoding="utf-8")

    def define_tool(self, name, body):
        """A /bin/sh stand-in for `name` first on PATH that records its call (name and arguments, one
        line) and then runs `body`; gives its path."""
        script = self.tools / name
        script.write_text(f'#!/bin/sh\nprintf "%s\\n" "{name} $*" >> "{self.calls}"\n{body}\n', encoding="utf-8")
        script.chmod(0o755)
        return script

    def calls_of(self, name):
        """The arguments of each call of the stand-in `name`, in order, one string a call."""
        if not self.calls.exists():
            return []
        return [line.split(" ", 1)[1] if " " in line else "" for line in
                self.calls.read_text(encoding="utf-8").splitlines() if line.split(" ", 1)[0] == name]

    def forge_game(self, replays=3, results=0):
        subprocess.run(
            ["/usr/bin/python3", str(FORGE), "game", "--out", str(self.dava), "--replays", str(replays),
             "--results", str(results)],
            check=True,
            timeout=120,
            capture_output=True,
        )

    def forge_store(self, statuses):
        """The store with one forged battle per entry of `statuses` ("sent", "pending", "rejected"),
        in that order."""
        subprocess.run(
            ["/usr/bin/python3", str(FORGE), "store", "--out", str(self.db_path), "--battles", str(len(statuses)),
             "--seed", "16"],
            check=True,
            timeout=120,
            capture_output=True,
        )
        with sqlite3.connect(self.db_path) as conn:
            ids = [row[0] for row in conn.execute("SELECT rowid FROM battles ORDER BY rowid")]
            for rowid, status in zip(ids, statuses):
                conn.execute("UPDATE battles SET status = ? WHERE rowid = ?", (status, rowid))
        return self.db_path

    def set_status(self, count, old, new):
        """Moves `count` battles from status `old` to `new`, as an upload or a player would."""
        with sqlite3.connect(self.db_path) as conn:
            conn.execute("UPDATE battles SET status = ? WHERE rowid IN "
                         "(SELECT rowid FROM battles WHERE status = ? ORDER BY rowid LIMIT ?)", (new, old, count))

    def start(self, args=(), env=None):
        environment = dict(self.env)
        for name, value in (env or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        # Appended to: a test may start the application more than once in one home.
        with open(self.dir / "stdout.txt", "ab") as output:
            self.process = subprocess.Popen(
                [str(desktop_binary()), *args], env=environment, stdin=subprocess.DEVNULL, stdout=output,
                stderr=subprocess.STDOUT, cwd=str(self.dir))
        return self.process

    def log(self):
        try:
            return self.log_path.read_text(encoding="utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, needle, timeout=30.0):
        def seen():
            if needle in self.log():
                return True
            if self.process is not None and self.process.poll() is not None:
                raise AssertionError(f"the application ended ({self.process.returncode}) before logging "
                                     f"{needle!r}:\n{self.log()}\n{self.output()}")
            return False

        return wait_for(f"{needle!r} in agent.log", seen, timeout)

    def ui_port(self, timeout=30.0):
        """The port the interface actually took, from its log line."""
        self.wait_log("UI: http://127.0.0.1:", timeout)
        return int(re.search(r"UI: http://127\.0\.0\.1:(\d+)/", self.log()).group(1))

    def finish_onboarding(self, port):
        """What a returning player has done once: the interface's onboarding is finished, so the
        page opens on the journal."""
        request = urllib.request.Request(f"http://127.0.0.1:{port}/api/finish", data=b"", method="POST")
        with urllib.request.urlopen(request, timeout=10) as answer:
            answer.read()

    def wait_window(self, title=WINDOW_TITLE, timeout=60.0):
        def shown():
            if self.process.poll() is not None:
                raise AssertionError(f"the application ended ({self.process.returncode}) before a window "
                                     f"showed:\n{self.log()}\n{self.output()}")
            found = windows_titled(title, self.process.pid)
            return found[0] if found else None

        return wait_for(f"a window titled {title!r}", shown, timeout, step=0.2)

    def output(self):
        path = self.dir / "stdout.txt"
        return path.read_text(encoding="utf-8", errors="replace") if path.exists() else ""

    def close(self):
        if self.process is not None:
            end(self.process)
        self.bus.close()
        if os.environ.get("KORVANE_KEEP_HOMES"):
            print(f"kept {self.dir}", file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def idle_home(test, poll_interval_s=1.0):
    """A home whose game folders are empty (nothing to scan, nothing to open in a browser) and a
    connection of the test's own to its private bus, both closed when `test` ends."""
    import dbus  # only the tests that talk over D-Bus need the bindings

    home = DesktopHome(poll_interval_s=poll_interval_s)
    test.addCleanup(home.close)
    games = home.dir / "games"
    games.mkdir()
    home.configure(open_browser=False, replay_dirs=[str(games)], results_dirs=[str(games)])
    bus = dbus.bus.BusConnection(home.bus.address)
    test.addCleanup(bus.close)
    return home, bus
