#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, when any is missing.
# Packages given as arguments are added to the list (scripts/test.sh asks for those only its tests
# need: chromium, the MinGW cross compiler, Xvfb and the other desktop test tools).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates python3
  libsqlite3-dev libcurl4-openssl-dev libssl-dev openssl libzip-dev zlib1g-dev libsimdjson-dev
  nlohmann-json3-dev libtomlplusplus-dev libspdlog-dev libcli11-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  protobuf-compiler python3-protobuf
  clang libclang-rt-14-dev
  nodejs
  # The desktop application's window and tray, and the Debian package's dependency scan.
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libglib2.0-dev dpkg-dev
)
# npm comes with some builds of nodejs and as a package of its own with Debian's.
command -v npm >/dev/null 2>&1 || packages+=(npm)
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
if ! $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2; then
  $sudo apt-get update -q >&2
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi
