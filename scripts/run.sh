#!/usr/bin/env bash
# Builds korvane-agent and runs it with the given arguments (the collection daemon without any).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DKORVANE_TESTS=OFF >/dev/null
cmake --build build --target korvane-agent
exec ./build/korvane-agent "$@"
