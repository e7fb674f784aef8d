#!/usr/bin/env bash
# Builds and runs every test: the fixture generator's self-check, the Windows sources through the
# MinGW cross compiler, the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, the
# desktop application under Xvfb, the Debian package built and installed into a throwaway root, the
# interface page's tests in Chromium against the suite's build of the daemon, and a smoke run of
# each fuzzer.
#
# One clang build (build-san) serves the suite and the fuzzers: everything is compiled once with
# the sanitizers, and the decoders also carry libFuzzer's coverage counters. The suite runs in
# parallel shards, each a process of its own, because the end-to-end tests spend much of their
# time waiting for the programs they start; the fuzzers then run side by side, one per core.
#
# Environment:
#   KORVANE_PLAIN_TESTS=1     the suite on the normal build (build/) instead, quicker to build
#                             locally; the fuzzers then get a build of their own (build-fuzz/)
#   KORVANE_SKIP_FUZZ=1       leaves the fuzzers out
#   KORVANE_SKIP_BROWSER=1    leaves the browser tests out (Playwright driving Debian's chromium)
#   KORVANE_SKIP_DESKTOP=1    leaves the desktop application's tests (Xvfb, D-Bus) out
#   KORVANE_SKIP_PACKAGE=1    leaves the Debian package's build and checks out
#   KORVANE_BROWSER_WORKERS   browsers at once in the browser tests (2 by default)
#   KORVANE_FUZZ_SECONDS      how long each fuzzer runs (30 by default: on the two cores CI has,
#                             longer runs would push a clean run past twelve minutes)
#   KORVANE_TEST_SHARDS       how many processes share the suite (3 by default)
#   KORVANE_JOBS              parallel compile jobs and fuzzers at once (the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${KORVANE_JOBS:-$(nproc)}
shards=${KORVANE_TEST_SHARDS:-3}
fuzz_seconds=${KORVANE_FUZZ_SECONDS:-30}
skip_fuzz=${KORVANE_SKIP_FUZZ:-0}
skip_browser=${KORVANE_SKIP_BROWSER:-0}
skip_desktop=${KORVANE_SKIP_DESKTOP:-0}
skip_package=${KORVANE_SKIP_PACKAGE:-0}
browser_workers=${KORVANE_BROWSER_WORKERS:-2}

# Each stage's duration is printed as it ends and again in a table at the end.
run_started=$SECONDS
stage_name=
stage_started=0
timings=()
end_stage() {
  if [ -n "$stage_name" ]; then
    local took=$((SECONDS - stage_started))
    timings+=("$(printf '%-12s %4d:%02d' "$stage_name" $((took / 60)) $((took % 60)))")
    printf -- '-- %s took %d:%02d\n' "$stage_name" $((took / 60)) $((took % 60))
  fi
  stage_name=
}
stage() {
  end_stage
  stage_name=$1
  stage_started=$SECONDS
  echo "== $2"
}
print_timings() {
  local total=$((SECONDS - run_started))
  echo "stage durations:"
  printf '  %s\n' "${timings[@]}"
  printf '  %-12s %4d:%02d\n' total $((total / 60)) $((total % 60))
}

stage setup "packages"
# What only the tests use: the cross compiler for the Windows sources; an X server, a D-Bus daemon
# and the X tools the desktop tests drive and look with; the menu entry's validator.
test_packages=(g++-mingw-w64-x86-64)
if [ "$skip_desktop" != 1 ]; then
  test_packages+=(xvfb dbus python3-dbus python3-gi xdotool x11-utils imagemagick)
fi
if [ "$skip_package" != 1 ]; then
  test_packages+=(desktop-file-utils)
fi
if [ "$skip_browser" != 1 ]; then
  test_packages+=(chromium fonts-noto-color-emoji)
fi
./scripts/setup.sh "${test_packages[@]}"

stage self-check "fixture generator self-check"
python3 tools/forge/selfcheck.py

stage windows "Windows sources through the MinGW-w64 cross compiler"
if ! KORVANE_JOBS=$jobs ./scripts/check_windows.sh; then
  end_stage
  print_timings
  echo "a Windows source does not compile (above)" >&2
  exit 1
fi

if [ "${KORVANE_PLAIN_TESTS:-0}" = 1 ]; then
  stage build "build (normal build, and a separate fuzz build)"
  cmake -S . -B build -G Ninja -DKORVANE_TESTS=ON >/dev/null
  cmake --build build -j "$jobs" --target korvane_tests
  suite_build=build
  fuzz_build=build-fuzz
  if [ "$skip_fuzz" != 1 ]; then
    cmake -S . -B build-fuzz -G Ninja -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    cmake --build build-fuzz -j "$jobs"
  fi
else
  stage build "build with clang, AddressSanitizer and UndefinedBehaviorSanitizer (suite and fuzzers)"
  fuzz=ON
  if [ "$skip_fuzz" = 1 ]; then fuzz=OFF; fi
  # -O1, the sanitizers' usual level: at -O0 the heavy tests (JSON of a few MB, the simulated
  # battles) ran several times slower than the extra compile time costs, and the fuzzers too.
  cmake -S . -B build-san -G Ninja -DKORVANE_TESTS=ON -DKORVANE_SANITIZE=ON -DKORVANE_FUZZ=$fuzz \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" >/dev/null
  cmake --build build-san -j "$jobs"
  suite_build=build-san
  fuzz_build=build-san
fi

stage suite "unit and end-to-end tests in $shards shards"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
logs=$suite_build/test-shards
rm -rf "$logs"
mkdir -p "$logs"
pids=()
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i "./$suite_build/korvane_tests" --gtest_color=no \
    >"$logs/shard$i.log" 2>&1 &
  pids+=($!)
done
failed=()
for ((i = 0; i < shards; i++)); do
  if ! wait "${pids[$i]}"; then
    failed+=("$i")
  fi
done
for ((i = 0; i < shards; i++)); do
  echo "shard $i: $(grep -E '^\[  (PASSED|FAILED)  \]' "$logs/shard$i.log" | head -n 1 || true)"
done
if [ ${#failed[@]} -ne 0 ]; then
  for i in "${failed[@]}"; do
    echo "---- shard $i failed; its output ($logs/shard$i.log):"
    cat "$logs/shard$i.log"
  done
  end_stage
  print_timings
  echo "the suite failed in shard(s) ${failed[*]}" >&2
  exit 1
fi

if [ "$skip_desktop" != 1 ]; then
  stage desktop "desktop application under Xvfb ($suite_build/korvane-agent-desktop)"
  # GTK and WebKit keep memory to the end on purpose: leak reports would fail every process.
  if ! ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 tests/desktop/run.sh "$suite_build"; then
    end_stage
    print_timings
    echo "the desktop tests failed (above)" >&2
    exit 1
  fi
fi

if [ "$skip_package" != 1 ]; then
  stage package "Debian package from $suite_build, inspected and installed into a throwaway root"
  if ! ASAN_OPTIONS=detect_leaks=0 ./scripts/check_package.sh "$suite_build"; then
    end_stage
    print_timings
    echo "the package is incomplete or does not install (above)" >&2
    exit 1
  fi
fi

if [ "$skip_browser" != 1 ]; then
  stage browser "interface page in Chromium (Playwright, $browser_workers workers) against $suite_build/korvane-agent"
  # The daemon serves the page bundled beside it; the build makes both.
  if [ ! -x "$suite_build/korvane-agent" ] || [ ! -f "$suite_build/korvane_agent/webui.html" ]; then
    end_stage
    print_timings
    echo "$suite_build/korvane-agent or its korvane_agent/webui.html is missing" >&2
    exit 1
  fi
  if [ ! -d web/node_modules ]; then
    (cd web && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  fi
  # The replay page's pure computations first: plain Node, a second or two.
  if ! (cd web && npm run --silent test:replay); then
    end_stage
    print_timings
    echo "the replay page's model tests failed (above)" >&2
    exit 1
  fi
  # The list reporter (web/playwright.config.js) prints every failure with its error and the
  # daemon's log; traces and screenshots stay in web/test-results, and under CI an HTML report in
  # web/playwright-report.
  if ! (cd web && KORVANE_AGENT_BIN="$PWD/../$suite_build/korvane-agent" \
      ./node_modules/.bin/playwright test --workers="$browser_workers"); then
    end_stage
    print_timings
    echo "the browser tests failed (their report is above; traces in web/test-results)" >&2
    exit 1
  fi
fi

if [ "$skip_fuzz" != 1 ]; then
  stage fuzz "fuzzers, ${fuzz_seconds}s each, $jobs at a time"
  if ! KORVANE_FUZZ_JOBS=$jobs ./tests/fuzz/run_smoke.sh "$fuzz_build" "$fuzz_seconds"; then
    end_stage
    print_timings
    echo "a fuzzer stopped on a finding or could not run" >&2
    exit 1
  fi
fi
end_stage
print_timings
echo "== all tests passed"
