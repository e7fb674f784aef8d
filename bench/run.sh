#!/bin/sh
# Builds the benchmarks, makes the fixtures and measures:
#   1. korvane_bench: in-process timings of each decoding layer (Google Benchmark);
#   2. the whole `korvane-agent --parse FILE` process on the benchmark replay and on the
#      battle-results file: hyperfine when installed (Debian package `hyperfine`), else a shell
#      loop timed with `date +%s%N`;
#   3. the peak resident set of one --parse of the benchmark replay (/usr/bin/time -v, Debian
#      package `time`).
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
mkdir -p "$RESULTS"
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
KORVANE_BENCH_FIXTURES=$FIXTURES "$BUILD/korvane_bench" \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$RESULTS/korvane_bench.json" --benchmark_out_format=json ${KORVANE_BENCH_ARGS:-}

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

echo "== peak resident set of one --parse of $(basename "$REPLAY")"
if [ -x /usr/bin/time ]; then
    /usr/bin/time -v "$AGENT" --parse "$REPLAY" 2>"$RESULTS/time-v.txt" >/dev/null
    grep -E 'Maximum resident set size|Elapsed \(wall clock\)' "$RESULTS/time-v.txt"
else
    echo "/usr/bin/time missing (Debian package 'time')"
fi

echo "== done; raw results in $RESULTS"
