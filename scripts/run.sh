#!/usr/bin/env bash
# Builds korvane-agent and runs it with the given arguments (the collection daemon without any).
#
# --demo (anywhere among the arguments) runs it on a demo game folder instead of the game's: on
# first use the fixture generator writes a month of battles (tools/forge/forge.py demo) into
# KorvaneAgent/demo/DAVAProject in the data folder; the agent then runs with --dry-run, a store
# and a configuration of its own there (demo/agent.db, demo/config.toml), beside a real agent's
# if one runs. The other arguments go to korvane-agent as they are.
set -euo pipefail
cd "$(dirname "$0")/.."

demo=0
args=()
for arg in "$@"; do
  if [ "$arg" = --demo ]; then
    demo=1
  else
    args+=("$arg")
  fi
done

./scripts/setup.sh
cmake -S . -B build -G Ninja -DKORVANE_TESTS=OFF >/dev/null
cmake --build build --target korvane-agent
if [ "$demo" = 0 ]; then
  exec ./build/korvane-agent "$@"
fi

# The agent's own data folder rule (its demo corner stays out of the real store's way).
if [ "$(uname -s)" = Darwin ]; then
  data="$HOME/Library/Application Support/KorvaneAgent/demo"
else
  data="${XDG_DATA_HOME:-$HOME/.local/share}/KorvaneAgent/demo"
fi
game="$data/DAVAProject"
mkdir -p "$data"
if [ ! -d "$game" ]; then
  echo "demo: writing a month of battles into $game (once; delete the folder for a fresh one)" >&2
  python3 tools/forge/forge.py demo --out "$game"
fi

# A TOML basic string: backslashes and quotes escaped.
toml_string() {
  local s=${1//\\/\\\\}
  s=${s//\"/\\\"}
  printf '"%s"' "$s"
}
# Written on every start, so the paths follow the data folder. No session notifications and no
# usage pings: a demo is not a player's session.
{
  echo "# Written by scripts/run.sh --demo on every start; edits are lost."
  echo "replay_dirs = [$(toml_string "$game/replays")]"
  echo "results_dirs = [$(toml_string "$game/battle_results")]"
  echo "state_db = $(toml_string "$data/agent.db")"
  echo "notify_session = false"
  echo "telemetry = false"
  echo "open_browser = true"
} >"$data/config.toml"

echo "demo: the agent on $game with --dry-run (store $data/agent.db); the page's address is the" \
  "\"UI:\" line below, Ctrl-C stops it" >&2
exec ./build/korvane-agent -c "$data/config.toml" --dry-run ${args[@]+"${args[@]}"}
