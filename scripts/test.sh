#!/usr/bin/env bash
# Builds and runs every test: the fixture generator's self-check, the whole suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a short smoke run of each fuzzer.
# The suite runs once, on the sanitized build: on the two cores CI has, a second full build just to
# run the same tests unsanitized would not fit its time. KORVANE_PLAIN_TESTS=1 runs the suite on
# the normal build instead (quicker to build locally); KORVANE_SKIP_FUZZ=1 leaves the fuzzers
# out; KORVANE_FUZZ_SECONDS sets the smoke length (10 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)

echo "== fixture generator self-check"
python3 tools/forge/selfcheck.py

# The fuzzers are built (with clang, at low priority) while the suite runs: the end-to-end tests
# spend much of their time waiting for the programs they start, and CI has two cores.
fuzz_build=
trap 'if [ -n "$fuzz_build" ]; then kill "$fuzz_build" 2>/dev/null || true; fi' EXIT
start_fuzz_build() {
  if [ "${KORVANE_SKIP_FUZZ:-0}" != 1 ]; then
    cmake -S . -B build-fuzz -G Ninja -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    mkdir -p build-fuzz
    nice -n 10 cmake --build build-fuzz -j "$jobs" >build-fuzz/build.log 2>&1 &
    fuzz_build=$!
  fi
}

if [ "${KORVANE_PLAIN_TESTS:-0}" = 1 ]; then
  echo "== unit and end-to-end tests"
  cmake -S . -B build -G Ninja -DKORVANE_TESTS=ON >/dev/null
  cmake --build build -j "$jobs"
  start_fuzz_build
  ./build/korvane_tests
else
  echo "== unit and end-to-end tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake -S . -B build-asan -G Ninja -DKORVANE_TESTS=ON -DKORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build build-asan -j "$jobs"
  start_fuzz_build
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ./build-asan/korvane_tests
fi

if [ -n "$fuzz_build" ]; then
  echo "== fuzz smoke"
  if ! wait "$fuzz_build"; then
    fuzz_build=
    cat build-fuzz/build.log
    echo "the fuzz build failed" >&2
    exit 1
  fi
  fuzz_build=
  tail -n 1 build-fuzz/build.log
  ./tests/fuzz/run_smoke.sh build-fuzz "${KORVANE_FUZZ_SECONDS:-10}"
fi
echo "== all tests passed"
