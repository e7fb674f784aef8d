"""The desktop application's own window, its fallbacks and its start-up failure message, run for
real: korvane-agent-desktop on Xvfb in a temporary home (see harness.py)."""

import unittest
from pathlib import Path

import harness

HERE = Path(__file__).resolve().parent
LOADED = "окно: интерфейс загружен"


class WindowMode(unittest.TestCase):
    """Started from the menu: the journal in a window titled "Tarvelle"; closing it ends the
    process, even while the scan thread waits inside a slow upload."""

    def setUp(self):
        # Holds each upload far longer than the shutdown may take, so a pass is in progress when
        # the window closes and the process cannot wait for it to finish.
        self.backend = harness.SlowBackend(hold=60)
        self.home = harness.DesktopHome(self.backend.url())
        self.home.forge_game(replays=3)

    def tearDown(self):
        self.home.close()
        self.backend.close()

    def test_window_shows_the_journal_and_closing_it_ends_the_process(self):
        process = self.home.start()
        window = self.home.wait_window()
        self.assertEqual(harness.window_size(window), (1180, 820))
        self.assertEqual(harness.window_min_size(window), (900, 600))

        port = self.home.ui_port()
        self.home.finish_onboarding(port)
        self.home.wait_log(f"{LOADED}: http://127.0.0.1:{port}/", timeout=60)
        # The scan thread has stored the forged battles and now sits in the held upload.
        self.assertTrue(self.backend.arrived.wait(60), self.home.log())

        # The journal asks for its rows after loading; poll the picture until they are drawn in the
        # band below the menu and the banners, which is one flat colour while the page is empty
        # or tells that the agent does not answer.
        shot = HERE / "window.png"
        harness.wait_for("the journal's rows drawn in the window",
                         lambda: harness.distinct_colours(harness.screenshot(shot, window), harness.JOURNAL_BAND) > 20,
                         timeout=30, step=1.0)

        harness.close_window(window)
        # The launcher waits at most 3 s for the scan thread; the upload it sits in would take 60.
        status = harness.wait_exit(process, timeout=15)
        self.assertEqual(status, 0, self.home.log() + self.home.output())
        log = self.home.log()
        self.assertIn("остановка", log)
        self.assertFalse(self.backend.released.is_set())
        self.assertEqual(harness.windows_titled(harness.WINDOW_TITLE, process.pid), [])


class WithoutTheWebView(unittest.TestCase):
    """No native window and no tray: the interface opens in the player's browser at the port the
    server took, and the process runs until it is told to stop."""

    CASES = [
        ("switched off", {"KORVANE_NO_WEBVIEW": "1"}),
        ("no display", {"DISPLAY": None}),
    ]

    def test_the_browser_alone_opens_the_interface_and_sigterm_ends_it(self):
        for name, env in self.CASES:
            with self.subTest(name):
                backend = harness.SlowBackend()
                home = harness.DesktopHome(backend.url())
                try:
                    # The configured port is taken: the window must follow the port actually used.
                    with harness.socket.socket() as squatter:
                        squatter.bind(("127.0.0.1", home.first_ui_port))
                        squatter.listen()
                        process = home.start(env=env)
                        port = home.ui_port()
                        self.assertNotEqual(port, home.first_ui_port)
                        links = harness.wait_for("the browser asked to open the interface",
                                                 lambda: home.calls_of("xdg-open"))
                        self.assertEqual(links, [f"http://127.0.0.1:{port}/"])
                        self.assertEqual(harness.windows_titled(harness.WINDOW_TITLE, process.pid), [])

                        self.assertEqual(harness.end(process, timeout=15), 0, home.log())
                        self.assertIn("остановка", home.log())
                finally:
                    home.close()
                    backend.close()


class FailureAtStart(unittest.TestCase):
    """A start-up failure before any window exists is shown to the player, with the log's path."""

    def setUp(self):
        self.backend = harness.SlowBackend()
        self.home = harness.DesktopHome(self.backend.url())
        (self.home.data / "config.toml").write_text("ui_port = = 1\n", encoding="utf-8")

    def tearDown(self):
        self.home.close()
        self.backend.close()

    def test_without_a_display_the_failure_is_only_logged(self):
        process = self.home.start(env={"DISPLAY": None})
        self.assertEqual(harness.wait_exit(process, timeout=30), 1, self.home.log())
        self.assertIn("Не удалось запустить агент", self.home.log())

    def test_a_broken_configuration_is_shown_in_a_dialog(self):
        process = self.home.start()
        dialog = self.home.wait_window()
        shot = harness.screenshot(HERE / "failure-dialog.png", dialog)
        # Text and a button on the dialog's background, not an empty frame.
        self.assertGreater(harness.distinct_colours(shot), 20)
        self.assertIsNone(process.poll())  # it waits for the player to read it
        harness.press_key(dialog, "Return")
        self.assertEqual(harness.wait_exit(process, timeout=15), 1, self.home.log())
        self.assertEqual(harness.windows_titled(harness.WINDOW_TITLE), [])

if __name__ == "__main__":
    unittest.main()
