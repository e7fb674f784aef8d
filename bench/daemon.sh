# Sourced by the benchmarks that measure a running daemon (http.sh, state_burst.sh): starts the
# agent as the real program runs (daemon mode, its own interface port) on a copy of a store.
#   start_bench_daemon STORE LOG
# Needs from the caller: AGENT, WORK (an empty temporary folder), PY and a `fail` function.
# The daemon gets a temporary HOME and XDG_DATA_HOME holding the copy, an empty game folder,
# uploads off (--dry-run, and a backend address on a closed port besides), and the reference-data,
# update and usage addresses on a closed local port, so nothing leaves the machine. Sets
# AGENT_PID, PORT and BASE; the caller stops the daemon.

start_bench_daemon() {
    bench_store=$1
    bench_log=$2
    bench_home=$WORK/home
    bench_data=$bench_home/.local/share
    bench_game=$WORK/game
    mkdir -p "$bench_data/KorvaneAgent" "$bench_game/replays" "$bench_game/battle_results"
    cp "$bench_store" "$bench_data/KorvaneAgent/agent.db"
    cat >"$WORK/config.toml" <<CONFIG
open_browser = false
replay_dirs = ["$bench_game/replays"]
results_dirs = ["$bench_game/battle_results"]
CONFIG
    # Port 9 (discard) on loopback: nothing listens there, so every outside call fails at once.
    bench_closed=http://127.0.0.1:9
    bench_ui_port=$("$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    : >"$bench_log"
    (
        cd "$WORK"
        exec env HOME="$bench_home" XDG_DATA_HOME="$bench_data" \
            KORVANE_BACKEND_URL="$bench_closed/api/wotb/battles" KORVANE_NO_TELEMETRY=1 \
            KORVANE_TELEMETRY_URL="$bench_closed/ping" KORVANE_TANKOPEDIA_BASE="$bench_closed" \
            KORVANE_VERSION_URL="$bench_closed/version.json" KORVANE_OPEN_COMMAND=true \
            "$AGENT" --config "$WORK/config.toml" --ui-port "$bench_ui_port" --dry-run
    ) >"$bench_log" 2>&1 &
    AGENT_PID=$!
    # The daemon moves up to nine ports on when its port is taken meanwhile: the log says which.
    PORT=
    bench_waited=0
    while [ -z "$PORT" ]; do
        kill -0 "$AGENT_PID" 2>/dev/null || { cat "$bench_log" >&2; fail "the daemon stopped"; }
        [ "$bench_waited" -ge 600 ] && { cat "$bench_log" >&2; fail "no interface address in the log after 60 s"; }
        PORT=$(sed -n 's|.*UI: http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$bench_log" | head -n 1)
        sleep 0.1
        bench_waited=$((bench_waited + 1))
    done
    BASE=http://127.0.0.1:$PORT
}
