#!/bin/sh
# The desktop application's memory in background mode after an hour's worth of scan passes.
#   bench/desktop_rss.sh [BUILD_DIR] [PASSES]
# Starts BUILD_DIR/korvane-agent-desktop --background (default build-bench, else build) in a
# temporary home on a forged game folder (120 battles, each with a replay and a battle-results
# file), with a pass every 0.1 s instead of every 10 s, so PASSES passes (default 720: two hours at
# the default pace, an hour at 5 s) run in a minute or two. The passes are counted exactly: the platform word is
# "darwin" (KORVANE_PLATFORM), where the loop asks `pgrep` whether the game runs after every pass
# that queued nothing, and a stand-in pgrep on PATH writes one line per call and answers "not
# running". Everything else of the pass is the same on every platform word; the data folder is then
# ~/Library/Application Support/KorvaneAgent of the temporary home. Nothing leaves the machine:
# uploads, usage pings, the tank reference and the update address point at a closed loopback port.
# Prints VmRSS and VmHWM from /proc/PID/status after the second pass and after the last one.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-}
if [ -z "$BUILD" ]; then
    if [ -x "$ROOT/build-bench/korvane-agent-desktop" ]; then BUILD=$ROOT/build-bench; else BUILD=$ROOT/build; fi
fi
PASSES=${2:-720}
APP=$BUILD/korvane-agent-desktop
[ -x "$APP" ] || { echo "no $APP: build the korvane-agent-desktop target first" >&2; exit 1; }

WORK=$(mktemp -d)
APP_PID=
cleanup() {
    [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null && wait "$APP_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

HOME_DIR=$WORK/home
DATA=$HOME_DIR/Library/Application\ Support/KorvaneAgent
GAME=$WORK/game
mkdir -p "$DATA" "$WORK/bin"
python3 "$ROOT/tools/forge/forge.py" game --out "$GAME" --replays 120 --results 120 >/dev/null
cat >"$DATA/config.toml" <<CONFIG
poll_interval_s = 0.1
settle_s = 0.0
replay_dirs = ["$GAME/replays"]
results_dirs = ["$GAME/battle_results"]
CONFIG
cat >"$WORK/bin/pgrep" <<STANDIN
#!/bin/sh
echo x >>"$WORK/passes"
exit 1
STANDIN
chmod +x "$WORK/bin/pgrep"
: >"$WORK/passes"

closed=http://127.0.0.1:9
env PATH="$WORK/bin:$PATH" HOME="$HOME_DIR" KORVANE_PLATFORM=darwin \
    KORVANE_BACKEND_URL="$closed/api/wotb/battles" KORVANE_TELEMETRY_URL="$closed/ping" \
    KORVANE_TANKOPEDIA_BASE="$closed" KORVANE_VERSION_URL="$closed/version.json" KORVANE_OPEN_COMMAND=true \
    "$APP" --background &
APP_PID=$!

passes() { wc -l <"$WORK/passes"; }
memory() { grep -E '^(VmRSS|VmHWM)' "/proc/$APP_PID/status" | tr -s ' \t' ' ' | tr '\n' ' '; }
wait_for_passes() {
    while [ "$(passes)" -lt "$1" ]; do
        kill -0 "$APP_PID" 2>/dev/null || { cat "$DATA/agent.log" >&2; echo "the application stopped" >&2; exit 1; }
        sleep 0.2
    done
}

# The first call is the check at start. The first pass queues the 240 battles and so asks nothing;
# every later pass asks once. After N calls, N passes have run.
started=$(date +%s)
wait_for_passes 2
echo "after 2 passes: $(memory)"
wait_for_passes "$PASSES"
echo "after $(passes) passes in $(($(date +%s) - started)) s: $(memory)"
kill -TERM "$APP_PID"
wait "$APP_PID" || true
APP_PID=
echo "failed iterations in the log: $(grep -c "сбой итерации" "$DATA/agent.log" || true)"
echo "battles in the store: $(python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("select count(*) from battles").fetchone()[0])' "$DATA/agent.db")"
