#!/bin/sh
# The desktop application's tests: the built korvane-agent-desktop on an X server of their own
# (Xvfb, on a display it picks itself), each test with a private D-Bus session.
#   tests/desktop/run.sh BUILD_DIR [unittest arguments, e.g. test_window.WindowMode]
set -eu
if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [tests...]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
KORVANE_BUILD_DIR=$(cd "$1" && pwd)
export KORVANE_BUILD_DIR
shift
if [ ! -x "$KORVANE_BUILD_DIR/korvane-agent-desktop" ]; then
    echo "no korvane-agent-desktop in $KORVANE_BUILD_DIR" >&2
    exit 2
fi

# Xvfb writes the display number it chose to the descriptor given by -displayfd.
fifo_dir=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$fifo_dir"' EXIT INT TERM
mkfifo "$fifo_dir/display"
Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp 3>"$fifo_dir/display" >"$fifo_dir/xvfb.log" 2>&1 &
xvfb=$!
read -r display <"$fifo_dir/display"
export DISPLAY=":$display"

cd "$here"
# Debian's python3 has gi and dbus; another one first on PATH may not.
if [ $# -eq 0 ]; then
    /usr/bin/python3 -m unittest discover -s "$here" -p 'test_*.py' -v
else
    /usr/bin/python3 -m unittest -v "$@"
fi
