#!/usr/bin/env bash
# Compiles the Windows code with Debian's MinGW-w64 cross compiler (syntax and types only, nothing
# is linked), so that it cannot rot unseen on a Linux machine: every *_win.cpp under src/, and every
# other source with a Windows branch (`_WIN32`), read as Windows reads it. Each file is printed with
# its result; the script fails when any of them does not compile.
#
# The compiler sees the project's headers, its own Windows headers and a folder made here holding
# only the few library headers those files include (links into Debian's /usr/include). Nothing
# else of /usr/include is visible, so a Linux header slipping into a Windows branch is an error.
# A file that starts needing another library adds it to LIBRARY_HEADERS below.
#
# GCC 12's MinGW comes in two thread models; the default one (win32) has no std::mutex or
# std::thread, which the Windows build has, so the POSIX-model compiler is used.
#
# Environment:
#   KORVANE_MINGW_CXX   the cross compiler (x86_64-w64-mingw32-g++-posix)
#   KORVANE_JOBS        files compiled at once (the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."

compiler=${KORVANE_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
jobs=${KORVANE_JOBS:-$(nproc)}
if ! command -v "$compiler" >/dev/null 2>&1; then
  echo "check_windows: $compiler is missing (Debian package g++-mingw-w64-x86-64)" >&2
  exit 1
fi

# name in the include folder -> where Debian keeps it. A folder becomes a folder of links, so that
# a name given twice merges: OpenSSL splits its headers between a common and an architecture's one.
LIBRARY_HEADERS=(
  "nlohmann=/usr/include/nlohmann"
  "httplib.h=/usr/include/httplib.h"
  "curl=/usr/include/x86_64-linux-gnu/curl"
  "openssl=/usr/include/openssl"
  "openssl=/usr/include/x86_64-linux-gnu/openssl"
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
include_dir=$work/include
results=$work/results
mkdir -p "$include_dir" "$results"
for entry in "${LIBRARY_HEADERS[@]}"; do
  name=${entry%%=*}
  source=${entry#*=}
  if [ ! -e "$source" ]; then
    echo "check_windows: $source is missing (its -dev package is not installed)" >&2
    exit 1
  fi
  if [ -d "$source" ]; then
    mkdir -p "$include_dir/$name"
    ln -s "$source"/* "$include_dir/$name/"
  else
    ln -s "$source" "$include_dir/$name"
  fi
done

files=()
while IFS= read -r file; do
  files+=("$file")
done < <(
  {
    find src -name '*_win.cpp'
    grep -rl --include='*.cpp' '_WIN32' src || true
  } | sort -u
)
if [ ${#files[@]} -eq 0 ]; then
  echo "check_windows: no Windows sources found under src/" >&2
  exit 1
fi

# The files compile side by side, $jobs at a time, and are reported in order.
compile() {
  local index=$1 file=$2
  if "$compiler" -std=c++20 -fsyntax-only -Wall -Wextra -Wno-unused-parameter -Isrc \
      -isystem "$include_dir" "$file" >"$results/$index.out" 2>&1; then
    echo 0 >"$results/$index.rc"
  else
    echo 1 >"$results/$index.rc"
  fi
}
for i in "${!files[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  compile "$i" "${files[$i]}" &
done
wait

failed=()
for i in "${!files[@]}"; do
  file=${files[$i]}
  if [ "$(cat "$results/$i.rc" 2>/dev/null)" = 0 ]; then
    if [ -s "$results/$i.out" ]; then
      echo "ok (with warnings)  $file"
      cat "$results/$i.out"
    else
      echo "ok                  $file"
    fi
  else
    echo "FAILED              $file"
    cat "$results/$i.out"
    failed+=("$file")
  fi
done

echo "check_windows: ${#files[@]} files, ${#failed[@]} failed ($compiler)"
[ ${#failed[@]} -eq 0 ]
