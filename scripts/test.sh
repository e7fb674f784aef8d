#!/usr/bin/env bash
# Builds and runs every test: the suite on the normal build, the suite again under AddressSanitizer
# and UndefinedBehaviorSanitizer, the fixture generator's self-check, and a short smoke run of each
# fuzzer. KORVANE_SKIP_SANITIZE=1 or KORVANE_SKIP_FUZZ=1 leave a stage out for quick local runs;
# KORVANE_FUZZ_SECONDS sets the smoke length (20 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)

echo "== fixture generator self-check"
python3 tools/forge/selfcheck.py

echo "== unit and end-to-end tests"
cmake -S . -B build -G Ninja -DKORVANE_TESTS=ON >/dev/null
cmake --build build -j "$jobs"
./build/korvane_tests

if [ "${KORVANE_SKIP_SANITIZE:-0}" != 1 ]; then
  echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake -S . -B build-asan -G Ninja -DKORVANE_TESTS=ON -DKORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ./build-asan/korvane_tests
fi

if [ "${KORVANE_SKIP_FUZZ:-0}" != 1 ]; then
  echo "== fuzz smoke"
  cmake -S . -B build-fuzz -G Ninja -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build build-fuzz -j "$jobs"
  ./tests/fuzz/run_smoke.sh build-fuzz "${KORVANE_FUZZ_SECONDS:-20}"
fi
echo "== all tests passed"
