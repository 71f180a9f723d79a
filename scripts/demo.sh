#!/usr/bin/env bash
# Builds the library and its tool, then runs the demo: a host and a simulated
# device talking over loopback UDP and a pseudo-terminal pair.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DMUTUAL_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
exec build/release/tools/mutual demo "$@"
