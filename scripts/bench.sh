#!/usr/bin/env bash
# Builds Release in build/bench and runs every benchmark: the seven figures,
# each beside its raw baseline (table of figures and ratios), and the two
# curves with their plots (gnuplot), then the Google Benchmark loops over the
# internal pieces.
# Usage: scripts/bench.sh [mutual_bench options, e.g. --rounds 7 --seconds 2 --only P1,P4]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DMUTUAL_BUILD_BENCH=ON -DMUTUAL_BUILD_TESTS=OFF \
  -DMUTUAL_BUILD_TOOLS=OFF -DMUTUAL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/bench -j "${JOBS:-$(nproc)}" --target mutual_bench mutual_microbench
mkdir -p build/bench/data
build/bench/bench/mutual_bench --markdown build/bench/figures.md --data build/bench/data "$@"
if [ -s build/bench/data/in_flight.dat ] && [ -s build/bench/data/peers.dat ]; then
  gnuplot -e "data='build/bench/data'; out='build/bench'" scripts/bench-plots.gp
  echo "plots: build/bench/bench-in-flight.png, build/bench/bench-peers.png"
fi
echo
echo "=== internal loops (Google Benchmark)"
build/bench/bench/mutual_microbench --benchmark_min_time=0.2
echo
echo "markdown table of the figures: build/bench/figures.md"
