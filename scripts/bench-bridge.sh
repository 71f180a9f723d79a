#!/usr/bin/env bash
# Builds Release in build/bench-bridge and measures end-to-end requests per
# second through one `mutual bridge` and one local Mosquitto against the same
# requests sent by the library directly, 1,000 simulated devices, by turns.
# Usage: scripts/bench-bridge.sh [--peers N] [--rounds N] [--seconds S] [--burst N]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base
cmake -S . -B build/bench-bridge -DCMAKE_BUILD_TYPE=Release -DMUTUAL_BUILD_BENCH=ON -DMUTUAL_BUILD_TESTS=OFF \
  -DMUTUAL_BUILD_TOOLS=ON -DMUTUAL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/bench-bridge -j "${JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}" --target mutual_bridge_bench
build/bench-bridge/bench/mutual_bridge_bench "$@"
