#!/usr/bin/env bash
# Builds the Quick start against an installed mutual as both kinds of
# consumer do: with CMake (find_package(mutual)) and with pkg-config. Each
# must start without LD_LIBRARY_PATH (the .pc's Libs carry the library's
# folder as a run path) and get its answer from `mutual sim`.
# Usage: scripts/check-consumers.sh PREFIX MUTUAL-TOOL   (PREFIX: e.g. ROOT/usr)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(realpath "$1")
mutual=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# CMake consumer.
mkdir -p "$work/cmake-consumer"
cat >"$work/cmake-consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.21)
project(consumer CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(mutual REQUIRED)
add_executable(quick_start $root/examples/quick_start.cpp)
target_link_libraries(quick_start PRIVATE mutual::mutual)
CMAKE
cmake -S "$work/cmake-consumer" -B "$work/cmake-consumer/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-consumer/build" >/dev/null
"$root/scripts/check-quick-start.sh" "$work/cmake-consumer/build/quick_start" "$mutual"

# pkg-config consumer.
libdir=$(dirname "$(find "$prefix" -name mutual.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs mutual)
# shellcheck disable=SC2086
g++ -std=c++17 "$root/examples/quick_start.cpp" -o "$work/pkg-quick-start" $flags
env -u LD_LIBRARY_PATH "$root/scripts/check-quick-start.sh" "$work/pkg-quick-start" "$mutual"
echo "check-consumers: both consumers of $prefix run"
