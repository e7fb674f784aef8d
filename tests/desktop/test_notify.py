"""Desktop notifications reach the freedesktop notification service of the session: a recording
service written here stands on a private bus, and the application, started in the background
while a (stand-in) game runs, greets the player through it."""

import json
import sqlite3
import sys
import time
import unittest
from pathlib import Path

import dbus
import dbus.mainloop.glib
import dbus.service

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import pump  # noqa: E402

NOTIFICATIONS = "org.freedesktop.Notifications"
GREETING = {
    "ru": "Слежу за игрой — бои сохранятся автоматически",
    "de": "Ich verfolge dein Spiel — Gefechte werden automatisch gespeichert",
}

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)


class Recorder(dbus.service.Object):
    """A notification service that keeps what it is asked to show."""

    def __init__(self, bus):
        self.shown = []  # (app name, summary, body)
        self.held_name = dbus.service.BusName(NOTIFICATIONS, bus)
        super().__init__(bus, "/org/freedesktop/Notifications")

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        self.shown.append((str(app_name), str(summary), str(body)))
        return dbus.UInt32(len(self.shown))

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("recorder", "korvane tests", "1", "1.2")

    @dbus.service.method(NOTIFICATIONS, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


@unittest.skipUnless(harness.desktop_binary().exists() and harness.have("dbus-daemon"),
                     "needs the desktop application and dbus-daemon")
class NotifyTest(unittest.TestCase):
    def setUp(self):
        self.home, self.bus = harness.idle_home(self)
        self.db = self.home.forge_store(["sent"] * 2)
        # The game is running: the process check answers yes.
        self.home.define_tool("pgrep", "echo 4242; exit 0")
        self.process = None

    def tearDown(self):
        if self.process is not None:
            harness.end(self.process)

    def start(self, session_bus=True):
        """The application in the background, with no X display; with the home's private session
        bus, or with no session bus at all."""
        env = {"KORVANE_NO_WEBVIEW": "1", "DISPLAY": None}
        if not session_bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = None
        self.process = self.home.start(["--background"], env=env)

    def set_language(self, code):
        with sqlite3.connect(self.db) as conn:
            conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('ui_lang', ?)", (json.dumps(code),))

    def greeting_logged(self, text):
        return "уведомление (linux): Tarvelle — " + text in self.home.log()

    def test_background_greeting_reaches_the_service(self):
        for lang in ("ru", "de"):
            with self.subTest(lang=lang):
                if lang != "ru":
                    self.set_language(lang)
                recorder = Recorder(self.bus)
                self.start()
                harness.wait_for("a notification shown", lambda: recorder.shown or self.process.poll() is not None,
                                 timeout=30, step=0.05, pump=pump)
                self.assertTrue(recorder.shown, self.home.output() + self.home.log()[-2000:])
                self.assertEqual(recorder.shown, [("Tarvelle", "Tarvelle", GREETING[lang])])
                # The log line stays beside the notification.
                harness.wait_for("the greeting in the log", lambda: self.greeting_logged(GREETING[lang]), timeout=10,
                                 step=0.05, detail=lambda: self.home.log()[-2000:])
                self.assertEqual(harness.end(self.process), 0, self.home.output())
                # One greeting per start, however long the agent runs.
                pump(0.5)
                self.assertEqual(len(recorder.shown), 1)
                recorder.remove_from_connection()
                del recorder
                self.bus.release_name(NOTIFICATIONS)

    def test_without_a_service_the_log_line_alone(self):
        # A session bus with nobody showing notifications, and no session bus at all.
        for session_bus in (True, False):
            with self.subTest(bus="private" if session_bus else "none"):
                self.start(session_bus)
                harness.wait_for("the greeting in the log",
                                 lambda: self.greeting_logged(GREETING["ru"]) or self.process.poll() is not None,
                                 timeout=30, step=0.05)
                self.assertTrue(self.greeting_logged(GREETING["ru"]), self.home.output() + self.home.log()[-2000:])
                # The agent goes on collecting.
                time.sleep(1.0)
                self.assertIsNone(self.process.poll(), self.home.output())
                self.assertEqual(harness.end(self.process), 0, self.home.output())
                self.home.log_path.unlink()


if __name__ == "__main__":
    unittest.main()
