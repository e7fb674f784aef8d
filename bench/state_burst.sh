#!/bin/sh
# Memory of the interface under a burst of whole-history calls: the daemon's peak memory while
# KORVANE_BENCH_BURST (default 10) clients ask for /api/state at the same moment, over a store of
# KORVANE_BENCH_BATTLES (default 5,000) battles written by `forge.py store`.
#   bench/state_burst.sh             (from anywhere; results go to build-bench/state-burst-results)
# Environment: KORVANE_BENCH_AGENT (the korvane-agent binary; default build/korvane-agent),
# KORVANE_BENCH_BUILD (default build-bench, where the store is kept between runs).
# The daemon runs as bench/daemon.sh starts it: temporary HOME and data folder holding a copy of the
# store, uploads off, every outside address on a closed loopback port. Reported: VmHWM (peak
# resident set, file pages of the store included) and the largest RssAnon seen by sampling
# /proc/PID/status every 20 ms (the daemon's own memory), after start-up and after the burst.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KORVANE_BENCH_BUILD:-$ROOT/build-bench}
AGENT=${KORVANE_BENCH_AGENT:-$ROOT/build/korvane-agent}
BATTLES=${KORVANE_BENCH_BATTLES:-5000}
BURST=${KORVANE_BENCH_BURST:-10}
RESULTS=$BUILD/state-burst-results
PY=python3
[ -x /usr/bin/python3 ] && PY=/usr/bin/python3
. "$ROOT/bench/daemon.sh"

WORK=
AGENT_PID=
cleanup() {
    status=$?
    trap - EXIT INT TERM HUP
    if [ -n "$AGENT_PID" ]; then
        kill "$AGENT_PID" 2>/dev/null || true
        wait "$AGENT_PID" 2>/dev/null || true
    fi
    [ -n "$WORK" ] && rm -rf "$WORK"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo "state_burst.sh: $*" >&2
    exit 1
}

[ -x "$AGENT" ] || fail "$AGENT is not an executable (set KORVANE_BENCH_AGENT)"
command -v curl >/dev/null 2>&1 || fail "curl is missing"
mkdir -p "$BUILD"
STORE=$BUILD/bench-history-$BATTLES.db
if [ ! -f "$STORE" ]; then
    echo "== writing the store of $BATTLES battles ($STORE)"
    rm -f "$STORE.tmp"
    "$PY" "$ROOT/tools/forge/forge.py" store --out "$STORE.tmp" --battles "$BATTLES" --seed 1
    mv "$STORE.tmp" "$STORE"
fi
rm -rf "$RESULTS"
mkdir -p "$RESULTS"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/korvane-burst.XXXXXX")

start_bench_daemon "$STORE" "$RESULTS/daemon.log"
curl -s -o /dev/null "$BASE/api/pulse" || fail "no pulse"
memory() { grep -E '^(VmHWM|VmRSS|RssAnon)' "/proc/$AGENT_PID/status" | tr -s ' \t' ' ' | tr '\n' ' '; }
echo "after start-up: $(memory)" | tee "$RESULTS/summary.txt"

# RssAnon sampled while the burst runs; the largest value is the daemon's own peak.
STOP=$WORK/stop-sampling
"$PY" - "$AGENT_PID" "$STOP" >"$RESULTS/rss-anon-peak.txt" <<'EOF' &
import os, sys, time
pid, stop, peak = sys.argv[1], sys.argv[2], 0
while not os.path.exists(stop):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("RssAnon:"):
                    peak = max(peak, int(line.split()[1]))
    except OSError:
        break
    time.sleep(0.02)
print(peak)
EOF
SAMPLER=$!
i=0
while [ "$i" -lt "$BURST" ]; do
    curl -s --max-time 600 -o /dev/null -w "%{http_code} %{time_total} %{size_download}\n" "$BASE/api/state" >>"$RESULTS/curl.txt" &
    i=$((i + 1))
done
wait_for_curls() {
    while [ "$(wc -l <"$RESULTS/curl.txt" 2>/dev/null || echo 0)" -lt "$BURST" ]; do
        sleep 0.1
    done
}
wait_for_curls
touch "$STOP"
wait "$SAMPLER" || true
awk '$1 != 200 { bad = 1 } END { exit bad }' "$RESULTS/curl.txt" || { cat "$RESULTS/curl.txt" >&2; fail "a call did not answer 200"; }
echo "after $BURST concurrent /api/state: $(memory); RssAnon peak sampled: $(cat "$RESULTS/rss-anon-peak.txt") kB" |
    tee -a "$RESULTS/summary.txt"
