#!/usr/bin/env bash
# Assembles the target libraries for the mipsel build inside the build tree:
#   root/            jsoncpp, SQLite and libmosquitto from Debian's mipsel
#                    packages (apt-get download + dpkg -x), and GoogleTest
#                    cross-built from /usr/src/googletest
#   boost-include/   Boost's headers alone (Boost is used header-only; its
#                    headers are the same files in every architecture's
#                    package, so the build machine's libboost-dev serves)
# The mipsel package index lives in a private apt state under apt/, so the
# machine's dpkg architectures and apt lists stay as they were. Each package
# and piece is skipped once in place, so adding a package to the list fetches
# that package alone; delete the folder to start over.
set -euo pipefail
cd "$(dirname "$0")/../.."

sysroot="$PWD/build/mipsel-sysroot"
# One assembly at a time: run-tests.sh builds the board ahead while its stage
# may already be here.
mkdir -p build
exec {lock}>build/mipsel-sysroot.lock
flock "$lock"
toolchain="$PWD/cmake/toolchains/mipsel-linux-gnu.cmake"
# libssl3 only because libmosquitto1 needs it, to link and to run.
packages=(libjsoncpp25:mipsel libjsoncpp-dev:mipsel libsqlite3-0:mipsel libsqlite3-dev:mipsel
          libmosquitto1:mipsel libmosquitto-dev:mipsel libssl3:mipsel)
mkdir -p "$sysroot"

# apt-get on a private state and cache, seeing mipsel only, with the
# machine's own package sources.
apt_state="$sysroot/apt"
private_apt() {
  apt-get -q \
    -o Dir::State::Lists="$apt_state/lists" -o Dir::State::status="$apt_state/status" \
    -o Dir::Cache="$apt_state/cache" -o APT::Architecture=mipsel -o APT::Architectures=mipsel \
    -o APT::Sandbox::User=root -o Debug::NoLocking=1 "$@"
}

# Each piece leaves a mark once complete, so an interrupted run is redone.
done_mark() { echo "$sysroot/.$1-done"; }

fetch_packages() {
  local missing=() package deb
  for package in "${packages[@]}"; do
    [ -e "$(done_mark "deb-${package%%:*}")" ] || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return
  rm -rf "$sysroot/debs"
  mkdir -p "$apt_state/lists/partial" "$apt_state/cache/archives/partial" "$sysroot/debs"
  touch "$apt_state/status"
  # A source without mipsel packages may fail to update; the download below
  # is the real check that the index holds what is needed.
  private_apt update >"$apt_state/update.log" 2>&1 ||
    echo "mipsel-sysroot: apt-get update reported errors (see $apt_state/update.log)"
  (cd "$sysroot/debs" && private_apt download "${missing[@]}")
  for deb in "$sysroot"/debs/*.deb; do dpkg -x "$deb" "$sysroot/root"; done
  for package in "${missing[@]}"; do touch "$(done_mark "deb-${package%%:*}")"; done
}

link_boost() {
  mkdir -p "$sysroot/boost-include"
  ln -sfn /usr/include/boost "$sysroot/boost-include/boost"
}

build_googletest() {
  [ -e "$(done_mark googletest)" ] && return
  cmake -S /usr/src/googletest -B "$sysroot/googletest-build" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVARNOK_MIPSEL_SYSROOT="$sysroot" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$sysroot/root/usr" \
    -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
  cmake --build "$sysroot/googletest-build" -j2 >/dev/null
  cmake --install "$sysroot/googletest-build" >/dev/null
  touch "$(done_mark googletest)"
}

fetch_packages
link_boost
build_googletest
echo "mipsel sysroot ready in $sysroot"
