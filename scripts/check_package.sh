#!/usr/bin/env bash
# Builds the Debian package from a configured and built folder and checks it as a player's system
# would see it: its fields, its files, its menu entry, then an installation into a throwaway root
# where the installed program must run and print its version, and the removal that follows.
#
#   scripts/check_package.sh BUILD_DIR
#
# Environment:
#   KORVANE_PACKAGE_REQUIRES   packages the Depends field must name, whatever the programs link
#                              ("libwebkit2gtk-4.1-0 libayatana-appindicator3-1": the window and the
#                              tray; a build without them would make a package without them)
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
required=${KORVANE_PACKAGE_REQUIRES-libwebkit2gtk-4.1-0 libayatana-appindicator3-1}

problems=0
fail() {
  echo "check_package: $*" >&2
  problems=$((problems + 1))
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
if [ -z "$version" ]; then
  echo "check_package: $build is not a configured build folder" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)
deb=$build/korvane-agent_${version}_${arch}.deb
rm -f "$deb"
if ! (cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1); then
  cat "$build/cpack.log" >&2
  echo "check_package: cpack failed" >&2
  exit 1
fi
if [ ! -f "$deb" ]; then
  echo "check_package: cpack made no $deb; its output:" >&2
  cat "$build/cpack.log" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = korvane-agent ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Section)" = games ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
[ -n "$depends" ] || fail "no Depends"
# The names in Depends, without versions and alternatives' bars.
depends_names=" $(echo "$depends" | tr ',|' '\n\n' | sed 's/(.*)//; s/:.*//; s/ //g' | grep -v '^$' | tr '\n' ' ')"
names_package() { case "$depends_names" in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
# Whether Depends names a virtual package the given one provides (a library's package may be asked
# for by its ABI's name, as libspdlog1.10 is by libspdlog1.10-fmt9).
names_provided() {
  local provided
  for provided in $(dpkg-query -W -f='${Provides}' "$1" 2>/dev/null | tr ',' '\n' | sed 's/(.*)//; s/:.*//'); do
    names_package "$provided" && return 0
  done
  return 1
}
for package in $required ca-certificates; do
  names_package "$package" || fail "Depends does not name $package: $depends"
done
# Every library the two programs load must come with a declared package, or a fresh system
# installs the package and the program does not start.
for program in korvane-agent korvane-agent-desktop; do
  while read -r library; do
    path=$(ldconfig -p | awk -v lib="$library" '$1 == lib && /x86-64/ && !found { print $NF; found = 1 }')
    if [ -z "$path" ]; then
      fail "$program needs $library, which this system does not have"
      continue
    fi
    owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "$path" 2>/dev/null || true)
    owner=${owner%%:*}
    if [ -z "$owner" ]; then
      fail "$program needs $library ($path), which no package owns"
    elif ! names_package "$owner" && ! names_provided "$owner"; then
      fail "$program needs $library from $owner, which Depends does not name: $depends"
    fi
  done < <(readelf -d "$build/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done

# The files.
dpkg-deb -c "$deb" | awk '{ name = $6; for (i = 7; i <= NF; i++) name = name " " $i; print name }' >"$work/files"
for path in \
  "./usr/bin/korvane-agent -> ../lib/korvane-agent/korvane-agent" \
  "./usr/bin/korvane-agent-desktop -> ../lib/korvane-agent/korvane-agent-desktop" \
  ./usr/lib/korvane-agent/korvane-agent \
  ./usr/lib/korvane-agent/korvane-agent-desktop \
  ./usr/lib/korvane-agent/korvane_agent/webui.html \
  "./usr/lib/korvane-agent/ca-bundle.pem -> /etc/ssl/certs/ca-certificates.crt" \
  ./usr/share/applications/korvane-agent.desktop \
  ./usr/share/icons/hicolor/scalable/apps/korvane-agent.svg; do
  grep -qxF "$path" "$work/files" || fail "the package lacks $path"
done

# The menu entry, as unpacked.
dpkg-deb -x "$deb" "$work/unpacked"
entry=$work/unpacked/usr/share/applications/korvane-agent.desktop
if [ -f "$entry" ]; then
  key() { awk -v key="$1=" 'index($0, key) == 1 && !found { print substr($0, length(key) + 1); found = 1 }' "$entry"; }
  [ "$(key Type)" = Application ] || fail "the menu entry's Type is '$(key Type)'"
  [ "$(key Name)" = Tarvelle ] || fail "the menu entry's Name is '$(key Name)'"
  exec_program=$(key Exec | cut -d' ' -f1)
  [ "$exec_program" = korvane-agent-desktop ] || fail "the menu entry starts '$exec_program'"
  [ -e "$work/unpacked/usr/bin/$exec_program" ] || [ -L "$work/unpacked/usr/bin/$exec_program" ] ||
    fail "the menu entry's program $exec_program is not in the package's /usr/bin"
  icon=$(key Icon)
  [ -f "$work/unpacked/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
    fail "the menu entry's icon '$icon' is not in the package's hicolor theme"
  if command -v desktop-file-validate >/dev/null 2>&1; then
    desktop-file-validate "$entry" || fail "desktop-file-validate refuses the menu entry"
  else
    echo "check_package: desktop-file-validate is missing (desktop-file-utils), the entry is not validated"
  fi
fi

# Installed into a root of its own: dpkg's database there starts empty, so the dependencies are
# not looked for (this machine has them; the check above says they are declared).
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
if ! dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless -i "$deb" >"$work/dpkg.log" 2>&1; then
  cat "$work/dpkg.log" >&2
  fail "dpkg could not install the package"
else
  program=$root/usr/bin/korvane-agent
  export HOME=$work/home
  mkdir -p "$HOME"
  # A build before the version option answers --help only.
  if "$program" --help 2>&1 | grep -- "--version" >/dev/null; then
    said=$("$program" --version 2>&1) || fail "the installed korvane-agent --version failed: $said"
    [ "$said" = "korvane-agent $version" ] || fail "the installed korvane-agent --version says '$said', the package is $version"
  else
    "$program" --help >/dev/null 2>&1 || fail "the installed korvane-agent --help failed"
    echo "check_package: this korvane-agent has no --version; ran --help"
  fi
  installed=$(dpkg --root="$root" -s korvane-agent | sed -n 's/^Status: //p')
  [ "$installed" = "install ok installed" ] || fail "dpkg's status after installing: '$installed'"
  if ! dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless -r korvane-agent >"$work/dpkg.log" 2>&1; then
    cat "$work/dpkg.log" >&2
    fail "dpkg could not remove the package"
  fi
  # dpkg's own database under var/ stays; nothing else may (usr/ itself goes when it is empty).
  left=$(find "$root" -path "$root/var" -prune -o ! -type d -print | sed "s|^$root||")
  [ -z "$left" ] || fail "files left after removal: $left"
fi

deb_size=$(stat -c %s "$deb")
echo "check_package: $(basename "$deb"): $deb_size bytes, installed size $(field Installed-Size) KiB"
echo "check_package: Depends: $depends"
if [ "$problems" -ne 0 ]; then
  echo "check_package: $problems problem(s)" >&2
  exit 1
fi
echo "check_package: the package is complete and installs"
