"""Time from starting korvane-agent-desktop to its window showing the journal.

Each run starts the built application in a fresh temporary home (tests/desktop/harness.py: a game
folder of 3 forged battles, a private D-Bus session, an upload service on loopback) and takes three
moments, measured from just before the process is started:
  window   the window titled "Tarvelle" is mapped (xdotool, polled every 20 ms);
  loaded   the log says the page finished loading (polled every 20 ms);
  journal  a screenshot of the window first shows the journal's rows (many colours in
           the band below the menu; polled as fast as
           `import` allows, about every 0.1-0.2 s, so this one is coarse).
Then the window is closed and the process waited for.

    tests/desktop/with_x.sh /usr/bin/python3 bench/window.py BUILD_DIR [RUNS]
"""

import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "desktop"))
import harness  # noqa: E402


def one_run():
    backend = harness.SlowBackend()
    home = harness.DesktopHome(backend.url())
    try:
        home.forge_game(replays=3)
        shot = Path(tempfile.mkdtemp()) / "shot.png"
        start = time.monotonic()
        process = home.start()
        window = harness.wait_for("the window", lambda: (harness.windows_titled("Tarvelle", process.pid) or [None])[0],
                                  timeout=120, step=0.02)
        shown = time.monotonic() - start
        home.finish_onboarding(home.ui_port())
        home.wait_log("окно: интерфейс загружен", timeout=120)
        loaded = time.monotonic() - start
        harness.wait_for("the journal", lambda: harness.distinct_colours(harness.screenshot(shot, window), harness.JOURNAL_BAND) > 20,
                         timeout=120, step=0.0)
        journal = time.monotonic() - start
        harness.close_window(window)
        harness.wait_exit(process, 30)
        return shown, loaded, journal
    finally:
        home.close()
        backend.close()


def main():
    os.environ["KORVANE_BUILD_DIR"] = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    one_run()  # warm-up: the page cache and WebKit's first start are not what a player waits for twice
    rows = [one_run() for _ in range(runs)]
    print(f"{runs} runs after one warm-up, seconds from process start")
    for index, name in enumerate(("window", "loaded", "journal")):
        values = sorted(row[index] for row in rows)
        print(f"{name:8} median {statistics.median(values):.3f}  min {values[0]:.3f}  max {values[-1]:.3f}  "
              f"all {' '.join(f'{v:.3f}' for v in values)}")


if __name__ == "__main__":
    main()
