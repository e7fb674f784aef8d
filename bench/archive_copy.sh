#!/bin/sh
# The replay archive's cost beside the scan pass's own, in the whole program: one
# `korvane-agent --once --dry-run` pass that finds new battles as replays, with the archive off and
# on, alternating, ROUNDS times (default 3), over two game folders written by tools/forge:
#   small: 1,000 replays with 4,096-byte packet streams (about 8 KB each);
#   3mb:   100 replays with 3,000,000-byte packet streams, the size of a real battle's replay.
# Each run starts from a fresh store and archive in the scratch folder, on the build disk.
#   bench/archive_copy.sh [ROUNDS]      (KORVANE_AGENT: the program, default build/korvane-agent)
# Prints wall, user and system seconds of each pass (/usr/bin/time), the battles queued and the
# copies made.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
AGENT=${KORVANE_AGENT:-$ROOT/build/korvane-agent}
ROUNDS=${1:-3}
WORK=$ROOT/build-bench/archive-copy
PY=python3
[ -x /usr/bin/python3 ] && PY=/usr/bin/python3
mkdir -p "$WORK/nothing"

game() {  # NAME REPLAYS DATA_SIZE FIRST_ARENA
    if [ ! -d "$WORK/$1" ]; then
        "$PY" "$ROOT/tools/forge/forge.py" game --out "$WORK/$1" --replays "$2" --data-size "$3" --first-arena "$4"
    fi
}
game small 1000 4096 1000000001
game 3mb 100 3000000 4000000001

for name in small 3mb; do
    for round in $(seq 1 "$ROUNDS"); do
        for mode in off on; do
            state=$WORK/state-$mode
            rm -rf "$state"
            mkdir -p "$state"
            flag=false
            [ "$mode" = on ] && flag=true
            cat >"$state/config.toml" <<TOML
state_db = "$state/agent.db"
replay_dirs = ["$WORK/$name/replays"]
results_dirs = ["$WORK/nothing"]
archive_replays = $flag
settle_s = 0.0
server = "EU"
TOML
            sync
            /usr/bin/time -o "$WORK/time.txt" -f "%e %U %S" "$AGENT" --config "$state/config.toml" --once --dry-run \
                --no-ui >/dev/null 2>&1
            battles=$(sqlite3 "$state/agent.db" "SELECT COUNT(*) FROM battles")
            copies=$(find "$state/replays" -type f 2>/dev/null | wc -l)
            echo "$name round $round archive=$mode wall/user/sys: $(cat "$WORK/time.txt") battles=$battles" \
                "copies=$copies load=$(cut -d' ' -f1 /proc/loadavg)"
        done
    done
done
