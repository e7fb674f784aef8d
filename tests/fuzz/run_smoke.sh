#!/bin/sh
# A short run of each of the seven fuzzers on its seed corpus:
#   tests/fuzz/run_smoke.sh BUILD_DIR [SECONDS]      (SECONDS defaults to 30, per fuzzer)
# BUILD_DIR is a build configured with -DKORVANE_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++; nothing
# is built here. Exits non-zero when any fuzzer stops on a finding (crash, sanitizer report,
# timeout, out of memory) or cannot run.
#
# Environment:
#   KORVANE_FUZZ_CORPUS     seed corpora (default BUILD_DIR/fuzz-seeds, made by make_corpus.sh
#                           when missing); the seeds are only read
#   KORVANE_FUZZ_ARTIFACTS  where reproducers of findings go (default /tmp/korvane-fuzz-artifacts)
#   KORVANE_FUZZ_JOBS       how many fuzzers run at once (default 1); each runs SECONDS of wall
#                           time, so give each a core of its own
# Inputs that add coverage are kept in BUILD_DIR/fuzz-work/<target>, so later runs start from
# where earlier ones stopped.
set -u

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 BUILD_DIR [SECONDS]" >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd) || exit 2
SECONDS_EACH=${2:-30}
HERE=$(cd "$(dirname "$0")" && pwd)
SEEDS=${KORVANE_FUZZ_CORPUS:-$BUILD/fuzz-seeds}
ARTIFACTS=${KORVANE_FUZZ_ARTIFACTS:-/tmp/korvane-fuzz-artifacts}
WORK=$BUILD/fuzz-work
LOGS=$BUILD/fuzz-logs

if [ ! -d "$SEEDS/protobuf" ] || [ ! -d "$SEEDS/setup" ] || [ ! -d "$SEEDS/author_track" ]; then
    "$HERE/make_corpus.sh" "$SEEDS" || exit 2
fi
mkdir -p "$ARTIFACTS" "$WORK" "$LOGS"

# The container fuzzer writes each input to a scratch file named after its process; libFuzzer's
# exit skips the clean-up, so the files go into a folder of this run's own, removed at the end.
KORVANE_FUZZ_SCRATCH_DIR=$(mktemp -d /tmp/korvane-fuzz-scratch.XXXXXX) || exit 2
export KORVANE_FUZZ_SCRATCH_DIR
trap 'rm -rf "$KORVANE_FUZZ_SCRATCH_DIR"' EXIT
trap 'exit 130' INT TERM

# A UBSan report must stop the run (the build already says so; this covers other builds too).
UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export UBSAN_OPTIONS

# Maximum input length per target: a battle-results file or message is a few KiB, a replay
# without its packet stream a few tens of KiB; a packet stream's seeds are 16 KiB cuts of one.
max_len() {
    case $1 in
        replay_container) echo 1048576 ;;
        *) echo 65536 ;;
    esac
}

# Runs one fuzzer and writes its verdict line to $LOGS/<target>.verdict; exits non-zero on a
# finding.
run_target() {
    target=$1
    binary=$BUILD/fuzz_$target
    log=$LOGS/$target.log
    verdict_file=$LOGS/$target.verdict
    if [ ! -x "$binary" ]; then
        echo "missing $binary (configure with -DKORVANE_FUZZ=ON and build first)" >&2
        echo "$target: NOT BUILT" >"$verdict_file"
        return 1
    fi
    mkdir -p "$WORK/$target"
    echo "== fuzz_$target for ${SECONDS_EACH}s (log: $log)"
    "$binary" "$WORK/$target" "$SEEDS/$target" \
        -max_total_time="$SECONDS_EACH" -max_len="$(max_len "$target")" \
        -rss_limit_mb=1024 -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$ARTIFACTS/$target-" >"$log" 2>&1
    rc=$?
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    per_sec=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
    cov=$(printf '%s\n' "$done_line" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
    ft=$(printf '%s\n' "$done_line" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
    if [ $rc -eq 0 ]; then
        verdict=ok
    else
        verdict="FINDING (exit $rc)"
        grep -E 'ERROR: (AddressSanitizer|libFuzzer|LeakSanitizer)|runtime error:|SUMMARY:|Test unit written to' "$log" | head -n 8
    fi
    echo "$target: $verdict; ${execs:-?} runs, ${per_sec:-?} exec/s, cov ${cov:-?}, ft ${ft:-?}, peak RSS ${rss:-?} MB" \
        >"$verdict_file"
    [ $rc -eq 0 ]
}

# The targets run in batches of JOBS; every run lasts the same time, so batches keep the cores busy.
TARGETS="protobuf pickle battle_results replay_container packets setup author_track"
JOBS=${KORVANE_FUZZ_JOBS:-1}
status=0
set -- $TARGETS
while [ $# -gt 0 ]; do
    pids=""
    n=0
    while [ $# -gt 0 ] && [ $n -lt "$JOBS" ]; do
        rm -f "$LOGS/$1.verdict"
        run_target "$1" &
        pids="$pids $!"
        n=$((n + 1))
        shift
    done
    for pid in $pids; do
        wait "$pid" || status=1
    done
done
summary=""
for target in $TARGETS; do
    summary="$summary
$(cat "$LOGS/$target.verdict" 2>/dev/null || echo "$target: NO VERDICT")"
done

echo
echo "fuzz smoke, ${SECONDS_EACH}s per target:$summary"
if [ $status -ne 0 ]; then
    echo "reproducers (if any) are in $ARTIFACTS" >&2
fi
exit $status
