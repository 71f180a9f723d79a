#!/usr/bin/env bash
# Installs a build into a temporary prefix and builds the Quick start there
# as both kinds of consumer do: with CMake (find_package(mutual)) and with
# pkg-config. Each must start without LD_LIBRARY_PATH (the .pc's Libs carry
# the library's folder as a run path) and get its answer from `mutual sim`.
# Usage: scripts/check-install.sh BUILD-FOLDER
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix/usr" >/dev/null
mutual="$build/tools/mutual"

# CMake consumer.
mkdir -p "$prefix/cmake-consumer"
cat >"$prefix/cmake-consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.21)
project(consumer CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(mutual REQUIRED)
add_executable(quick_start $root/examples/quick_start.cpp)
target_link_libraries(quick_start PRIVATE mutual::mutual)
CMAKE
cmake -S "$prefix/cmake-consumer" -B "$prefix/cmake-consumer/build" -DCMAKE_PREFIX_PATH="$prefix/usr" >/dev/null
cmake --build "$prefix/cmake-consumer/build" >/dev/null
"$root/scripts/check-quick-start.sh" "$prefix/cmake-consumer/build/quick_start" "$mutual"

# pkg-config consumer.
libdir=$(dirname "$(find "$prefix/usr" -name mutual.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs mutual)
# shellcheck disable=SC2086
g++ -std=c++17 "$root/examples/quick_start.cpp" -o "$prefix/pkg-quick-start" $flags
env -u LD_LIBRARY_PATH "$root/scripts/check-quick-start.sh" "$prefix/pkg-quick-start" "$mutual"
echo "check-install: both consumers of $prefix/usr run"
