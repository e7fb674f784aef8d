#!/bin/sh
# The desktop application's tests: the built korvane-agent-desktop on an X server of their own
# (with_x.sh), each test with a private D-Bus session (harness.py).
#   tests/desktop/run.sh BUILD_DIR [unittest names, e.g. test_window.WindowMode]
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
cd "$here"
# Debian's python3 has gi and dbus; another one first on PATH may not.
if [ $# -eq 0 ]; then
    exec "$here/with_x.sh" /usr/bin/python3 -m unittest discover -s "$here" -p 'test_*.py' -v
fi
exec "$here/with_x.sh" /usr/bin/python3 -m unittest -v "$@"
