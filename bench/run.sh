#!/bin/sh
# Builds the benchmarks, makes the fixtures and measures:
#   1. korvane_bench: in-process timings of each decoding layer (Google Benchmark);
#   2. the whole `korvane-agent --parse FILE` process on the benchmark replay and on the
#      battle-results file: hyperfine when installed (Debian package `hyperfine`), else a shell
#      loop timed with `date +%s%N`;
#   3. the dynamic loader's statistics for one --help (LD_DEBUG=statistics), and the peak
#      resident set of one --parse of the benchmark replay (/usr/bin/time -v, Debian package `time`).
# korvane_bench also times the history views (bench_history.cpp: the journal and the insights over a
# store of 10,000 battles written by `forge.py store`), the battle timeline, the clutch count and the
# author track (bench_telemetry.cpp, bench_track.cpp) on simulated battles with 5 MB packet streams,
# and the scan pass (bench_scan.cpp) over two game folders written by
# `forge.py game`: 2,500 replays + 2,500 results files all already seen, and 1,000 new battles;
# beside it the bare SQLite insert rate of 20 KB rows, and the script prints the ratio.
#   bench/run.sh                 (from anywhere; nothing outside build-bench is written)
# Environment: KORVANE_BENCH_BUILD (default build-bench), KORVANE_BENCH_RUNS (process runs per
# file, default 200), extra korvane_bench options in KORVANE_BENCH_ARGS, KORVANE_BENCH_NO_HYPERFINE=1
# to use the shell loop even where hyperfine is installed.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KORVANE_BENCH_BUILD:-$ROOT/build-bench}
RUNS=${KORVANE_BENCH_RUNS:-200}
FIXTURES=$BUILD/bench-fixtures
RESULTS=$BUILD/bench-results
PY=python3
[ -x /usr/bin/python3 ] && PY=/usr/bin/python3

echo "== configure and build ($BUILD)"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DKORVANE_BENCH=ON -DKORVANE_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target korvane_bench korvane-agent

echo "== fixtures ($FIXTURES)"
rm -rf "$FIXTURES"
"$PY" "$ROOT/tools/forge/forge.py" fixtures --out "$FIXTURES" >/dev/null
# The author-track benchmark's replay: a 425 s battle with the author's tank at 60 Hz, whose packet
# stream is about 5 MB.
"$PY" "$ROOT/tools/forge/forge.py" battle-sim --out "$FIXTURES/track.wotbreplay" --seed 7 --duration 425 \
    --author-rate 60 >/dev/null
mkdir -p "$RESULTS"

# The timeline benchmarks' battle: a simulated 500 s battle, the author's tank sending 30
# positions a second, which makes a packet stream of about 5 MB. It takes a minute or more to
# simulate and never changes, so it is kept beside the fixtures between runs.
TELEMETRY=$BUILD/telemetry_5mb.wotbreplay
TELEMETRY_ARGS="--seed 7 --ending clutch --duration 500 --author-rate 30"
if [ ! -f "$TELEMETRY" ] || [ "$(cat "$TELEMETRY.args" 2>/dev/null)" != "$TELEMETRY_ARGS" ]; then
    # shellcheck disable=SC2086
    "$PY" "$ROOT/tools/forge/forge.py" battle-sim --out "$TELEMETRY" $TELEMETRY_ARGS
    echo "$TELEMETRY_ARGS" >"$TELEMETRY.args"
fi
cp "$TELEMETRY" "$FIXTURES/telemetry_5mb.wotbreplay"

# The replay page benchmarks' battles (bench_replay_page.cpp): the simulator's default 240 s battle,
# and a 15-minute one, kept between runs like the one above.
"$PY" "$ROOT/tools/forge/forge.py" battle-sim --out "$FIXTURES/page_240s.wotbreplay" --seed 1 >/dev/null
PAGE_900=$BUILD/page_900s.wotbreplay
PAGE_900_ARGS="--seed 3 --ending plain --duration 900"
if [ ! -f "$PAGE_900" ] || [ "$(cat "$PAGE_900.args" 2>/dev/null)" != "$PAGE_900_ARGS" ]; then
    # shellcheck disable=SC2086
    "$PY" "$ROOT/tools/forge/forge.py" battle-sim --out "$PAGE_900" $PAGE_900_ARGS
    echo "$PAGE_900_ARGS" >"$PAGE_900.args"
fi
cp "$PAGE_900" "$FIXTURES/page_900s.wotbreplay"

# The game folders take a few seconds to write and their contents never change, so they are kept
# between runs; the arguments they were written with sit beside them, and a change rewrites them.
# They are written with modification times in the past, so the scan finds every file settled.
game_folder() {  # NAME REPLAYS RESULTS FIRST_ARENA
    dir=$BUILD/$1
    args="--replays $2 --results $3 --first-arena $4"
    if [ ! -d "$dir" ] || [ "$(cat "$dir.args" 2>/dev/null)" != "$args" ]; then
        rm -rf "$dir" "$dir.args"
        # shellcheck disable=SC2086
        "$PY" "$ROOT/tools/forge/forge.py" game --out "$dir" $args
        echo "$args" >"$dir.args"
    fi
    echo "$dir: $(find "$dir" -type f | wc -l) files ($args)"
}
echo "== game folders"
game_folder bench-game-seen 2500 2500 3000000001
game_folder bench-game-new 1000 1000 1000000001
# The history benchmarks read a store of 10,000 battles with realistic payloads; it takes minutes to
# write and is only read, so it is kept between runs.
HISTORY_STORE=$BUILD/bench-history-10000.db
if [ ! -f "$HISTORY_STORE" ]; then
    rm -f "$HISTORY_STORE.tmp"
    "$PY" "$ROOT/tools/forge/forge.py" store --out "$HISTORY_STORE.tmp" --battles 10000 --seed 1
    mv "$HISTORY_STORE.tmp" "$HISTORY_STORE"
fi
echo "$HISTORY_STORE: $(du -h "$HISTORY_STORE" | cut -f1)"
# Store files of the scan benchmarks: on the build disk, where the agent's own file would be.
STATE=$BUILD/bench-state
rm -rf "$STATE"
mkdir -p "$STATE"

REPLAY=$FIXTURES/bench.wotbreplay
DAT=$FIXTURES/12345678901234567_full.dat
AGENT=$BUILD/korvane-agent
ls -l "$REPLAY" "$DAT"

# A --parse that fails would make every timing below meaningless.
"$AGENT" --parse "$REPLAY" >/dev/null
"$AGENT" --parse "$DAT" >/dev/null

echo "== in-process (korvane_bench)"
# Five repetitions; the median is the figure to quote, the spread shows how noisy the machine is.
# shellcheck disable=SC2086
KORVANE_BENCH_FIXTURES=$FIXTURES KORVANE_SOURCE_DIR=$ROOT KORVANE_BENCH_GAME_SEEN=$BUILD/bench-game-seen \
KORVANE_BENCH_GAME_NEW=$BUILD/bench-game-new KORVANE_BENCH_STATE=$STATE \
KORVANE_BENCH_HISTORY_STORE=$HISTORY_STORE "$BUILD/korvane_bench" \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$RESULTS/korvane_bench.json" --benchmark_out_format=json ${KORVANE_BENCH_ARGS:-}
rm -rf "$STATE"

echo "== scan pass against the bare insert (medians)"
"$PY" - "$RESULTS/korvane_bench.json" <<'PYEOF'
import json, sys
rows = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median" and not b.get("error_occurred")}
def find(prefix):
    return next((b for name, b in rows.items() if name.startswith(prefix)), None)
seen = find("BM_scan_seen")
if seen:
    print(f"scan_seen: {seen['real_time']:.1f} ms per pass over {seen['files']:.0f} seen files, "
          f"{seen['cpu_ms_per_pass']:.1f} ms of it CPU (aim: under 50 ms)")
raw = find("BM_sqlite_insert_20k")
if raw:
    print(f"sqlite_insert_20k: {raw['rows_per_s']:.0f} rows/s (synchronous={raw['synchronous']:.0f})")
# vs_bare compares each scan pass with a bare insert pass run beside it, under the same disk
# conditions; the ratio against the separate sqlite_insert_20k row above is shown for reference.
for kind in ("replays", "results", "both"):
    new = find("BM_scan_new/" + kind)
    if new:
        line = (f"scan_new/{kind}: {new['battles_per_s']:.0f} battles/s, {new['cpu_ms_per_battle']:.2f} ms CPU "
                f"per battle; bare inserts beside it {new['bare_rows_per_s']:.0f} rows/s, ratio "
                f"{new['vs_bare']:.2f}")
        if raw:
            line += f" ({new['battles_per_s'] / raw['rows_per_s']:.2f} against sqlite_insert_20k)"
        print(line + " (aim: 0.33 or more)")
PYEOF

echo "== whole process: korvane-agent --parse, $RUNS runs per file"
if [ -z "${KORVANE_BENCH_NO_HYPERFINE:-}" ] && command -v hyperfine >/dev/null 2>&1; then
    # No shell in between (-N): the figure is fork + exec + the agent itself. `--help` is the
    # baseline: starting the process (loader, shared libraries, option parsing) without decoding.
    hyperfine -N --warmup 20 --runs "$RUNS" \
        --export-json "$RESULTS/hyperfine.json" --export-markdown "$RESULTS/hyperfine.md" \
        "$AGENT --parse $REPLAY" "$AGENT --parse $DAT" "$AGENT --help"
else
    echo "(no hyperfine: timing a shell loop; the figure includes the shell's fork/exec)"
    for file in "$REPLAY" "$DAT"; do
        i=0
        start=$(date +%s%N)
        while [ "$i" -lt "$RUNS" ]; do
            "$AGENT" --parse "$file" >/dev/null
            i=$((i + 1))
        done
        end=$(date +%s%N)
        elapsed=$((end - start))
        echo "$(basename "$file"): $RUNS runs in $((elapsed / 1000000)) ms, mean $((elapsed / RUNS / 1000)) us per run"
    done
fi

echo "== the dynamic loader's part of starting the process (LD_DEBUG=statistics of one --help)"
# Relocations are counted exactly; the cycle figures move with the machine's load.
LD_DEBUG=statistics "$AGENT" --help 2>&1 >/dev/null |
    grep -E 'total startup time|time needed for relocation|time needed to load|number of relocations:' || true
echo "shared objects loaded: $(ldd "$AGENT" | wc -l) ($(readelf -d "$AGENT" | grep -c NEEDED) named by the program)"

echo "== peak resident set of one --parse of $(basename "$REPLAY")"
if [ -x /usr/bin/time ]; then
    /usr/bin/time -v "$AGENT" --parse "$REPLAY" 2>"$RESULTS/time-v.txt" >/dev/null
    grep -E 'Maximum resident set size|Elapsed \(wall clock\)' "$RESULTS/time-v.txt"
else
    echo "/usr/bin/time missing (Debian package 'time')"
fi

echo "== done; raw results in $RESULTS"
