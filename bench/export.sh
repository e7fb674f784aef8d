#!/bin/sh
# The export's throughput and peak memory: `korvane-agent --export` in both forms on forged stores
# of the sizes given (default 10000 and 100000 battles), each run timed and its peak resident set
# read by /usr/bin/time -v; then "/api/export" of the largest store through the running daemon,
# the daemon's own peak resident set read from /proc before and after the download.
#
#   bench/export.sh [BINARY] [SIZES...]        e.g. bench/export.sh build/korvane-agent 10000 100000
#
# Stores are forged once (tools/forge/forge.py store --battles N --seed 7) into
# ${KORVANE_BENCH_DIR:-build-bench/export}. Every figure is printed as one line.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/korvane-agent}
[ $# -gt 0 ] && shift
sizes=${*:-10000 100000}
dir=${KORVANE_BENCH_DIR:-$here/build-bench/export}
mkdir -p "$dir"
python=/usr/bin/python3
[ -x "$python" ] || python=python3

battles_per_s() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }
field() { sed -n "s/^[[:space:]]*$1: //p" "$2"; }
seconds() {  # "m:ss.ss" or "h:mm:ss" of time -v as seconds
    echo "$1" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }'
}

missing_digests() {
    "$python" -c 'import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
print(db.execute("SELECT COUNT(*) FROM battles b WHERE NOT EXISTS (SELECT 1 FROM battle_digest d WHERE d.arena_unique_id = b.arena_unique_id)").fetchone()[0])' "$1" 2>/dev/null || echo unknown
}

for n in $sizes; do
    db=$dir/store-$n.db
    if [ ! -f "$db" ]; then
        "$python" "$here/tools/forge/forge.py" store --out "$db" --battles "$n" --seed 7
    fi
    printf 'state_db = "%s"\n' "$db" > "$dir/config-$n.toml"
    # The digests are built by the daemon at its start; the export is measured both without them
    # (a store as an earlier build left it: every payload read) and with them.
    "$python" -c 'import sqlite3, sys
db = sqlite3.connect(sys.argv[1]); db.execute("DELETE FROM battle_digest"); db.commit()' "$db"
    for digests in without with; do
        if [ "$digests" = with ]; then
            # The daemon builds them in the background; it is stopped once every battle has one.
            "$bin" --config "$dir/config-$n.toml" --no-ui --dry-run > "$dir/digests-$n.log" 2>&1 &
            builder=$!
            until [ "$(missing_digests "$db")" = 0 ]; do sleep 1; done
            kill "$builder"; wait "$builder" || true
        fi
        for format in csv jsonl; do
            out=$dir/out-$n.$format
            /usr/bin/time -v "$bin" --config "$dir/config-$n.toml" --export "$out" --format "$format" \
                2> "$dir/time-$n-$format-$digests.txt" >/dev/null
            wall=$(seconds "$(field 'Elapsed (wall clock) time (h:mm:ss or m:ss)' "$dir/time-$n-$format-$digests.txt")")
            rss=$(field 'Maximum resident set size (kbytes)' "$dir/time-$n-$format-$digests.txt")
            size=$(stat -c %s "$out")
            echo "export $format n=$n digests=$digests: ${wall}s, $(battles_per_s "$n" "$wall") battles/s, peak RSS ${rss} kB, file $size bytes"
        done
    done
done

# The download through the interface, on the last (largest) store.
port=${KORVANE_BENCH_PORT:-18470}
printf 'state_db = "%s"\nui_port = %s\nopen_browser = false\n' "$db" "$port" > "$dir/config-ui.toml"
"$bin" --config "$dir/config-ui.toml" --dry-run > "$dir/daemon.log" 2>&1 &
agent=$!
trap 'kill $agent 2>/dev/null || true' EXIT
i=0
until curl -s -o /dev/null "http://127.0.0.1:$port/api/pulse"; do
    i=$((i + 1)); [ $i -gt 300 ] && { echo "no interface"; exit 1; }; sleep 0.2
done
curl -s -o /dev/null "http://127.0.0.1:$port/api/pulse"
before=$(sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$agent/status")
for format in csv jsonl; do
    t=$(curl -s -o "$dir/http.$format" -w '%{time_total}' "http://127.0.0.1:$port/api/export?format=$format")
    after=$(sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$agent/status")
    echo "GET /api/export?format=$format n=$n: ${t}s, $(battles_per_s "$n" "$t") battles/s, daemon peak RSS $before before, $after after"
    cmp -s "$dir/http.$format" "$dir/out-$n.$format" && echo "  same bytes as --export" || echo "  DIFFERS from --export"
done
