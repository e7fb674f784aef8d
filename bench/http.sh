#!/bin/sh
# Measures the local web interface of a running daemon over real HTTP on loopback:
#   0. the daemon's digest build over a store of an earlier build (10,000 battles written by
#      `forge.py store`, which has no digests): the time from start until the log says every
#      digest is built;
#   1. /api/state, /api/insights and /api/battles end to end (curl's time_total) over the same
#      store with its digests built: the first call after start-up, then KORVANE_BENCH_HTTP_CALLS
#      more of each; beside them, in the same run, the baseline of reading the payload column once
#      (korvane_bench's history_payload_column, five repetitions) and each view's ratio to it;
#   2. /api/pulse latency for one client (wrk, one connection, --latency): a curl loop cannot
#      measure below a millisecond, since starting curl costs more than the answer;
#   3. /api/pulse requests per second under 16 connections, against an unprivileged nginx on
#      the same machine serving a static file of the same size, the two alternated twice;
#   (2 and 3 are also run on a path with no route, whose 404 comes from the server frame alone:
#   the cost of the HTTP handling without the route's store work;)
#   4. the daemon's VmRSS (with RssAnon and RssFile) and VmHWM (/proc/PID/status) after start-up,
#      after serving the views and after all of the above.
# The daemon runs as bench/daemon.sh starts it: the real program in daemon mode on a copy of the
# store, with uploads off and every outside address on a closed loopback port.
#   bench/http.sh                (from anywhere; results go to build-bench/http-results)
# Environment: KORVANE_BENCH_BUILD (default build-bench), KORVANE_BENCH_AGENT (an existing
# korvane-agent binary: skips the build; KORVANE_BENCH_BIN then names the korvane_bench binary of
# the same source, default the build's), KORVANE_BENCH_HTTP_CALLS (calls after the first, default
# 10), KORVANE_BENCH_HTTP_SECONDS (length of each wrk run, default 10).
# Installs curl, wrk and nginx when missing (apt-get; sudo when not root). The nginx started here
# is its own unprivileged instance on a free loopback port; no system service is touched.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KORVANE_BENCH_BUILD:-$ROOT/build-bench}
RESULTS=$BUILD/http-results
CALLS=${KORVANE_BENCH_HTTP_CALLS:-10}
SECONDS_PER_RUN=${KORVANE_BENCH_HTTP_SECONDS:-10}
PY=python3
[ -x /usr/bin/python3 ] && PY=/usr/bin/python3
. "$ROOT/bench/daemon.sh"

WORK=
AGENT_PID=
NGINX_PID=

stop_pid() {  # PID SIGNAL: signal, wait up to 5 s, then kill
    pid=$1
    kill -s "$2" "$pid" 2>/dev/null || return 0
    i=0
    while kill -0 "$pid" 2>/dev/null && [ "$i" -lt 50 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    kill -s KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    status=$?
    trap - EXIT INT TERM HUP
    [ -n "$AGENT_PID" ] && stop_pid "$AGENT_PID" TERM
    [ -n "$NGINX_PID" ] && stop_pid "$NGINX_PID" QUIT
    [ -n "$WORK" ] && rm -rf "$WORK"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

fail() {
    echo "http.sh: $*" >&2
    exit 1
}

echo "== tools"
# Checked by command, so that any nginx build on the PATH (or in /usr/sbin) will do.
NGINX=$(command -v nginx || true)
[ -z "$NGINX" ] && [ -x /usr/sbin/nginx ] && NGINX=/usr/sbin/nginx
missing=
command -v curl >/dev/null 2>&1 || missing="$missing curl"
command -v wrk >/dev/null 2>&1 || missing="$missing wrk"
[ -n "$NGINX" ] || missing="$missing nginx"
if [ -n "$missing" ]; then
    sudo=
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    echo "installing$missing" >&2
    export DEBIAN_FRONTEND=noninteractive
    # shellcheck disable=SC2086
    if ! $sudo apt-get install -y -q --no-install-recommends $missing >&2; then
        $sudo apt-get update -q >&2
        # shellcheck disable=SC2086
        $sudo apt-get install -y -q --no-install-recommends $missing >&2
    fi
    NGINX=$(command -v nginx || echo /usr/sbin/nginx)
fi
"$NGINX" -v 2>&1
wrk -v 2>&1 | head -n 1 || true

BENCH_BIN=${KORVANE_BENCH_BIN:-$BUILD/korvane_bench}
if [ -n "${KORVANE_BENCH_AGENT:-}" ]; then
    AGENT=$KORVANE_BENCH_AGENT
    [ -x "$AGENT" ] || fail "KORVANE_BENCH_AGENT=$AGENT is not an executable"
    [ -x "$BENCH_BIN" ] || fail "$BENCH_BIN is not an executable (KORVANE_BENCH_BIN)"
    echo "== agent: $AGENT (given)"
else
    echo "== configure and build ($BUILD)"
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DKORVANE_BENCH=ON -DKORVANE_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD" --target korvane-agent korvane_bench
    AGENT=$BUILD/korvane-agent
fi

# The same store run.sh's history benchmarks read: it takes minutes to write and is only read
# (the daemon gets a copy), so it is kept between runs.
mkdir -p "$BUILD"
STORE=$BUILD/bench-history-10000.db
if [ ! -f "$STORE" ]; then
    echo "== writing the store of 10,000 battles ($STORE)"
    rm -f "$STORE.tmp"
    "$PY" "$ROOT/tools/forge/forge.py" store --out "$STORE.tmp" --battles 10000 --seed 1
    mv "$STORE.tmp" "$STORE"
fi
echo "$STORE: $(du -h "$STORE" | cut -f1)"
# The copy with every digest built (STORE.digests), made by the history benchmarks on first use.
KORVANE_BENCH_HISTORY_STORE=$STORE "$BENCH_BIN" --benchmark_filter='^history_recent_80/' >/dev/null
[ -f "$STORE.digests" ] || fail "korvane_bench made no $STORE.digests"

rm -rf "$RESULTS"
mkdir -p "$RESULTS"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/korvane-http.XXXXXX")
uptime >"$RESULTS/uptime-before.txt"
echo "load before: $(cat "$RESULTS/uptime-before.txt")"

free_port() {
    "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

echo "== the digest build of a store of an earlier build"
start=$(date +%s%N)
start_bench_daemon "$STORE" "$RESULTS/daemon-build.log"
waited=0
until grep -q 'сводки боёв: \([0-9]*\)/\1$' "$RESULTS/daemon-build.log"; do
    kill -0 "$AGENT_PID" 2>/dev/null || { cat "$RESULTS/daemon-build.log" >&2; fail "the daemon stopped"; }
    [ "$waited" -ge 6000 ] && fail "the digests were not built within 10 minutes"
    sleep 0.1
    waited=$((waited + 1))
done
end=$(date +%s%N)
echo "$(( (end - start) / 1000000 ))" >"$RESULTS/digest-build-ms.txt"
grep 'сводки боёв' "$RESULTS/daemon-build.log" | tail -n 2
echo "built within $(cat "$RESULTS/digest-build-ms.txt") ms of the daemon's start"
stop_pid "$AGENT_PID" TERM
AGENT_PID=
rm -rf "$WORK/home" "$WORK/game" "$WORK/config.toml"

echo "== daemon"
start_bench_daemon "$STORE.digests" "$RESULTS/daemon.log"
HOST_HEADER="Host: 127.0.0.1:$PORT"
code=$(curl -s -o "$RESULTS/pulse.json" -w '%{http_code}' "$BASE/api/pulse" || true)
[ "$code" = 200 ] || fail "/api/pulse answered $code: $(cat "$RESULTS/pulse.json")"
echo "daemon pid $AGENT_PID on $BASE; pulse: $(cat "$RESULTS/pulse.json")"
grep -E '^(Vm(RSS|HWM)|Rss(Anon|File))' "/proc/$AGENT_PID/status" >"$RESULTS/memory-start.txt"

CLOCK_TICKS=$(getconf CLK_TCK)
echo "== /api/state, /api/insights and /api/battles: first call, then $CALLS more"
# State first, as the page asks for it first; the first insights call therefore finds whatever
# the state call left in SQLite's and the system's caches.
for route in state insights battles; do
    out=$RESULTS/$route-curl.txt
    : >"$out"
    i=0
    while [ "$i" -le "$CALLS" ]; do
        body=$RESULTS/$route-last.json
        [ "$i" -eq 0 ] && body=$RESULTS/$route-first.json
        # The daemon's CPU time (user + system, clock ticks) around the call: what the answer cost
        # whatever else the two cores were doing.
        ticks_before=$(awk '{ print $14 + $15 }' "/proc/$AGENT_PID/stat")
        line=$(curl -s --max-time 600 -o "$body" -w "$i %{http_code} %{time_total} %{size_download}" "$BASE/api/$route" || true)
        ticks_after=$(awk '{ print $14 + $15 }' "/proc/$AGENT_PID/stat")
        echo "$line $(( (ticks_after - ticks_before) * 1000 / CLOCK_TICKS ))" >>"$out"
        i=$((i + 1))
    done
    if awk '$2 != 200 { bad = 1 } END { exit !bad }' "$out"; then
        cat "$out" >&2
        fail "/api/$route did not always answer 200"
    fi
    tail -n 1 "$out"
done

grep -E '^(Vm(RSS|HWM)|Rss(Anon|File))' "/proc/$AGENT_PID/status" >"$RESULTS/memory-views.txt"

echo "== baseline: the payload column read once (korvane_bench history_payload_column)"
KORVANE_BENCH_HISTORY_STORE=$STORE "$BENCH_BIN" --benchmark_filter='^history_payload_column/' \
    --benchmark_repetitions=5 --benchmark_format=json >"$RESULTS/payload-column.json"

echo "== /api/pulse, one client (wrk -t1 -c1 -d${SECONDS_PER_RUN}s --latency)"
wrk -t1 -c1 -d"${SECONDS_PER_RUN}s" --latency -H "$HOST_HEADER" "$BASE/api/pulse" | tee "$RESULTS/pulse-c1.txt"

# The same with a path that has no route: the answer (404) comes from the server frame alone, with
# no store work, which separates the cost of the HTTP handling from the cost of the route.
echo "== server frame alone: a path with no route (404), one client"
wrk -t1 -c1 -d"${SECONDS_PER_RUN}s" --latency -H "$HOST_HEADER" "$BASE/api/no-such-route" | tee "$RESULTS/frame-c1.txt"

echo "== nginx"
# A minimal unprivileged instance: every path it writes is in the temporary folder, it runs in the
# foreground of a background job, and it closes the connection after each answer as the daemon
# does, so both sides pay for a TCP connection per request. A second server on the same instance
# keeps connections open, as nginx would by default, for reference only.
NGINX_DIR=$WORK/nginx
mkdir -p "$NGINX_DIR/www" "$NGINX_DIR/tmp"
# The static file: the pulse answer's own bytes, so the two answers are the same size.
cp "$RESULTS/pulse.json" "$NGINX_DIR/www/pulse.json"
NGINX_PORT=$(free_port)
NGINX_KEEP_PORT=$(free_port)
user_line=
# Run as root, nginx's workers would drop to an account that cannot read the temporary folder.
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$NGINX_DIR/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes auto;
pid $NGINX_DIR/nginx.pid;
error_log $NGINX_DIR/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $NGINX_DIR/tmp/body;
    proxy_temp_path $NGINX_DIR/tmp/proxy;
    fastcgi_temp_path $NGINX_DIR/tmp/fastcgi;
    uwsgi_temp_path $NGINX_DIR/tmp/uwsgi;
    scgi_temp_path $NGINX_DIR/tmp/scgi;
    default_type application/json;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $NGINX_DIR/www;
        keepalive_timeout 0;
    }
    server {
        listen 127.0.0.1:$NGINX_KEEP_PORT;
        root $NGINX_DIR/www;
    }
}
EOF
cp "$NGINX_DIR/nginx.conf" "$RESULTS/nginx.conf"
"$NGINX" -p "$NGINX_DIR" -c "$NGINX_DIR/nginx.conf" -e "$NGINX_DIR/error.log" &
NGINX_PID=$!
i=0
until curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/pulse.json"; do
    kill -0 "$NGINX_PID" 2>/dev/null || { cat "$NGINX_DIR/error.log" >&2; fail "nginx stopped"; }
    [ "$i" -ge 100 ] && fail "nginx does not answer"
    sleep 0.1
    i=$((i + 1))
done
static_size=$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$NGINX_PORT/pulse.json")
echo "nginx pid $NGINX_PID on 127.0.0.1:$NGINX_PORT (and :$NGINX_KEEP_PORT with keep-alive), file $static_size bytes"

# One client against nginx too: what a connection per request costs on this machine at all.
echo "== nginx, one client (wrk -t1 -c1 -d${SECONDS_PER_RUN}s --latency)"
wrk -t1 -c1 -d"${SECONDS_PER_RUN}s" --latency "http://127.0.0.1:$NGINX_PORT/pulse.json" | tee "$RESULTS/nginx-c1.txt"

echo "== throughput, 16 connections (wrk -t2 -c16 -d${SECONDS_PER_RUN}s), alternated twice"
for round in 1 2; do
    wrk -t2 -c16 -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$NGINX_PORT/pulse.json" >"$RESULTS/nginx-c16-$round.txt"
    grep 'Requests/sec' "$RESULTS/nginx-c16-$round.txt" | sed "s/^/nginx, round $round: /"
    wrk -t2 -c16 -d"${SECONDS_PER_RUN}s" -H "$HOST_HEADER" "$BASE/api/pulse" >"$RESULTS/pulse-c16-$round.txt"
    grep 'Requests/sec' "$RESULTS/pulse-c16-$round.txt" | sed "s/^/pulse, round $round: /"
    wrk -t2 -c16 -d"${SECONDS_PER_RUN}s" -H "$HOST_HEADER" "$BASE/api/no-such-route" >"$RESULTS/frame-c16-$round.txt"
    grep 'Requests/sec' "$RESULTS/frame-c16-$round.txt" | sed "s/^/no route (404), round $round: /"
done
wrk -t2 -c16 -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$NGINX_KEEP_PORT/pulse.json" >"$RESULTS/nginx-keepalive-c16.txt"
grep 'Requests/sec' "$RESULTS/nginx-keepalive-c16.txt" | sed "s/^/nginx with keep-alive (reference): /"

grep -E '^(Vm(RSS|HWM)|Rss(Anon|File))' "/proc/$AGENT_PID/status" >"$RESULTS/memory-end.txt"
kill -0 "$AGENT_PID" 2>/dev/null || fail "the daemon stopped during the run"
uptime >"$RESULTS/uptime-after.txt"

echo "== summary"
"$PY" - "$RESULTS" "$CALLS" <<'PYEOF' | tee "$RESULTS/summary.txt"
import re, statistics, sys
from pathlib import Path

results, calls = Path(sys.argv[1]), int(sys.argv[2])
UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}
UNITS_OF_BENCH = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}

def ms(text):
    number, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", text).groups()
    return float(number) * UNITS[unit]

def wrk(name, expect_404=False):
    text = (results / name).read_text()
    out = {"rate": float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))}
    latency = re.search(r"Latency\s+(\S+)\s+(\S+)\s+(\S+)", text)
    out["mean"], out["max"] = ms(latency.group(1)), ms(latency.group(3))
    for pct in ("50", "99"):
        found = re.search(rf"^\s+{pct}%\s+(\S+)", text, re.M)
        if found:
            out["p" + pct] = ms(found.group(1))
    errors = re.search(r"Socket errors: (.*)", text)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    out["errors"] = ", ".join(filter(None, [errors and "socket errors " + errors.group(1),
                                            non2xx and not expect_404 and non2xx.group(1) + " non-2xx answers"]))
    out["requests"] = int(re.search(r"(\d+) requests in", text).group(1))
    return out

def vm(name):
    return {k: int(v.split()[0]) for k, v in (line.split(":", 1) for line in (results / name).read_text().splitlines())}

print("load before:", (results / "uptime-before.txt").read_text().strip())
print("load after: ", (results / "uptime-after.txt").read_text().strip())
print()
print(f"| What | Figure |")
print(f"|---|---|")
import json
column = [b for b in json.loads((results / "payload-column.json").read_text())["benchmarks"]
          if b.get("run_type") == "iteration"]
column_ms = [b["real_time"] * UNITS_OF_BENCH[b["time_unit"]] for b in column]
column_cpu = [b["cpu_time"] * UNITS_OF_BENCH[b["time_unit"]] for b in column]
baseline = statistics.median(column_ms)
print(f"| digest build of 10,000 battles, from the daemon's start | {int((results / 'digest-build-ms.txt').read_text()):,} ms |")
print(f"| baseline: payload column read once, {len(column_ms)} runs | median {baseline:.0f} ms "
      f"({', '.join(f'{t:.0f}' for t in column_ms)}), CPU median {statistics.median(column_cpu):.0f} ms |")
for route in ("state", "insights", "battles"):
    rows = [line.split() for line in (results / f"{route}-curl.txt").read_text().splitlines()]
    first, rest = rows[0], rows[1:]
    times = [float(r[2]) * 1e3 for r in rest]
    first_ms = float(first[2]) * 1e3
    cpu = [int(r[4]) for r in rest]
    print(f"| /api/{route}, first call | {first_ms:.0f} ms ({first[4]} ms of the daemon's CPU), "
          f"{int(first[3]):,} bytes; ratio {first_ms / baseline:.2f} |")
    print(f"| /api/{route}, {len(times)} more calls | min {min(times):.0f} / median {statistics.median(times):.0f} / "
          f"max {max(times):.0f} ms ({', '.join(f'{t:.0f}' for t in times)}); ratio of the slowest "
          f"{max(times) / baseline:.2f}; daemon CPU per call median {statistics.median(cpu):.0f} ms, "
          f"max {max(cpu)} ms |")
c1 = wrk("pulse-c1.txt")
print(f"| /api/pulse, one client | mean {c1['mean']:.3f} ms, p50 {c1['p50']:.3f} ms, p99 {c1['p99']:.3f} ms, "
      f"max {c1['max']:.2f} ms; {c1['rate']:.0f} req/s{'; ' + c1['errors'] if c1['errors'] else ''} |")
frame = wrk("frame-c1.txt", expect_404=True)
print(f"| no route (404), one client | mean {frame['mean']:.3f} ms, p50 {frame['p50']:.3f} ms, p99 {frame['p99']:.3f} ms, "
      f"max {frame['max']:.2f} ms; {frame['rate']:.0f} req/s{'; ' + frame['errors'] if frame['errors'] else ''} |")
ref = wrk("nginx-c1.txt")
print(f"| nginx, one client (reference) | mean {ref['mean']:.3f} ms, p50 {ref['p50']:.3f} ms, p99 {ref['p99']:.3f} ms, "
      f"max {ref['max']:.2f} ms; {ref['rate']:.0f} req/s{'; ' + ref['errors'] if ref['errors'] else ''} |")
ratios, frame_ratios = [], []
for round in (1, 2):
    nginx, pulse = wrk(f"nginx-c16-{round}.txt"), wrk(f"pulse-c16-{round}.txt")
    frame = wrk(f"frame-c16-{round}.txt", expect_404=True)
    ratios.append(pulse["rate"] / nginx["rate"])
    frame_ratios.append(frame["rate"] / nginx["rate"])
    notes = "; ".join(f"{who}: {r['errors']}" for who, r in (("nginx", nginx), ("pulse", pulse), ("no route", frame))
                      if r["errors"])
    print(f"| 16 connections, round {round} | nginx {nginx['rate']:.0f} req/s, /api/pulse {pulse['rate']:.0f} req/s "
          f"(ratio {ratios[-1]:.2f}), no route {frame['rate']:.0f} req/s (ratio {frame_ratios[-1]:.2f})"
          f"{'; ' + notes if notes else ''} |")
keep = wrk("nginx-keepalive-c16.txt")
print(f"| nginx with keep-alive (reference) | {keep['rate']:.0f} req/s |")
start, end = vm("memory-start.txt"), vm("memory-end.txt")
# RssFile counts pages of files mapped into the daemon (the history views map the store while
# they read it): they belong to the page cache, not to the daemon; RssAnon is its own memory.
views = vm("memory-views.txt")
for label, m in (("after start-up", start), ("after serving the views", views), ("after the run", end)):
    print(f"| daemon memory {label} | VmRSS {m['VmRSS']:,} kB (RssAnon {m.get('RssAnon', 0):,} kB, "
          f"RssFile {m.get('RssFile', 0):,} kB), VmHWM {m['VmHWM']:,} kB |")
print()
state_rows = len(json.loads((results / "state-first.json").read_text()).get("battles", []))
print(f"/api/state listed {state_rows:,} battles; insights scanned "
      f"{json.loads((results / 'insights-first.json').read_text()).get('scanned')}")
print(f"pulse answer {(results / 'pulse.json').stat().st_size} bytes; ratio over both rounds "
      f"{min(ratios):.2f}-{max(ratios):.2f} (aim 0.5 or more); the frame alone (no route) "
      f"{min(frame_ratios):.2f}-{max(frame_ratios):.2f}")
PYEOF
echo "== done; raw results in $RESULTS"
