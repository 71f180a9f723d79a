#!/usr/bin/env bash
# Builds the Debian packages (libmutual, libmutual-dev, mutual-tools) with
# CPack, checks their dependencies, unpacks them into an empty root (no
# chroot: dpkg-deb -x, as dpkg would unpack them) and builds and runs the
# Quick start against what they installed, with the packaged tool as its
# device.
# Usage: scripts/check-packages.sh [BUILD-FOLDER]   (default build/deb)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/deb}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DMUTUAL_BUILD_TESTS=OFF \
  -DMUTUAL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
build=$(realpath "$build")
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

deb() { ls "$build"/"$1"_*.deb; }
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
fail() { echo "check-packages: $*" >&2; exit 1; }
# holds PACKAGE PATTERN: the package has a file whose path matches.
holds() { dpkg-deb -c "$(deb "$1")" >"$root/contents"; grep -q "$2" "$root/contents"; }

version=$(field libmutual Version)
field libmutual Depends | grep -q 'libc6' || fail "libmutual does not depend on libc6"
field libmutual Depends | grep -q 'libstdc++6' || fail "libmutual does not depend on libstdc++6"
field libmutual-dev Depends | grep -qF "libmutual (= $version)" || fail "libmutual-dev does not depend on libmutual $version"
for lib in libpcap0.8 libcivetweb1 libmosquitto1; do
  field mutual-tools Depends | grep -q "$lib" || fail "mutual-tools does not depend on $lib"
done
# Each file in the package it belongs to.
holds libmutual 'libmutual\.so\.[0-9]' || fail "libmutual holds no libmutual.so.N"
holds libmutual 'include/' && fail "libmutual holds headers"
for file in include/mutual/mutual.h libmutual_static.a libmutual.so cmake/mutual/mutualConfig.cmake pkgconfig/mutual.pc; do
  holds libmutual-dev "$file" || fail "libmutual-dev holds no $file"
done
for file in usr/bin/mutual usr/share/mutual/wireshark/mutual.lua usr/share/mutual/wireshark/README.md; do
  holds mutual-tools "$file" || fail "mutual-tools holds no $file"
done

rm -f "$root/contents"
for package in libmutual libmutual-dev mutual-tools; do
  dpkg-deb -x "$(deb "$package")" "$root"
done
"$root/usr/bin/mutual" --version
scripts/check-consumers.sh "$root/usr" "$root/usr/bin/mutual"
for package in libmutual libmutual-dev mutual-tools; do
  echo "check-packages: $(basename "$(deb "$package")"): Depends: $(field "$package" Depends)"
done
