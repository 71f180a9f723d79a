#!/usr/bin/env bash
# Builds the library and its tool, then runs the demo: a host and a simulated
# device talking over loopback UDP and a pseudo-terminal pair. The demo's
# daily logs go into the folder this script was called from.
set -euo pipefail
here=$PWD
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh base
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DMUTUAL_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
cd "$here"
exec "$root/build/release/tools/mutual" demo "$@"
