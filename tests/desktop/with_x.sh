#!/bin/sh
# Runs a command on an X server of its own: Xvfb on a display it picks itself (-displayfd), gone
# when the command ends. Used by the desktop tests and the window benchmark.
#   tests/desktop/with_x.sh COMMAND [ARGS...]
set -eu
work=$(mktemp -d)
xvfb=
cleanup() {
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
read -r display <"$work/display"
DISPLAY=":$display" "$@"
