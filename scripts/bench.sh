#!/usr/bin/env bash
# Builds Release in build/bench and runs every benchmark: the seven figures,
# each beside its raw baseline (table of figures and ratios), and the two
# curves with their plots (gnuplot), then the Google Benchmark loops over the
# internal pieces. Every figure runs twice: as the machine gives the threads
# their CPUs, then with the whole process pinned to one CPU (taskset), the run
# that moves least with the machine's load. Each table carries the load
# average and the CPU count it was measured under.
# Usage: scripts/bench.sh [mutual_bench options, e.g. --rounds 7 --seconds 2 --only P1,P4]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DMUTUAL_BUILD_BENCH=ON -DMUTUAL_BUILD_TESTS=OFF \
  -DMUTUAL_BUILD_TOOLS=OFF -DMUTUAL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/bench -j "${JOBS:-$(nproc)}" --target mutual_bench mutual_microbench
mkdir -p build/bench/data
echo "=== the figures, CPUs as the machine gives them ($(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg))"
build/bench/bench/mutual_bench --markdown build/bench/figures.md --data build/bench/data "$@"
cpu=$(( $(nproc) - 1 ))
echo
echo "=== the figures, the process pinned to CPU $cpu (load $(cut -d' ' -f1-3 /proc/loadavg))"
taskset -c "$cpu" build/bench/bench/mutual_bench --markdown build/bench/figures-pinned.md "$@"
if [ -s build/bench/data/in_flight.dat ] && [ -s build/bench/data/peers.dat ]; then
  gnuplot -e "data='build/bench/data'; out='build/bench'" scripts/bench-plots.gp
  echo "plots: build/bench/bench-in-flight.png, build/bench/bench-peers.png"
fi
echo
# Receive workers: one object with 1, 2, 4 workers on 1, 2, 4 CPUs by turns (it pins its own threads).
cmake --build build/bench -j "${JOBS:-$(nproc)}" --target mutual_workers_bench
echo "=== receive workers ($(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg))"
build/bench/bench/mutual_workers_bench --markdown build/bench/workers.md --data build/bench/data
gnuplot -e "data='build/bench/data'; out='build/bench'" scripts/bench-workers.gp
echo "plot: build/bench/bench-workers.png"
echo
echo "=== internal loops (Google Benchmark)"
build/bench/bench/mutual_microbench --benchmark_min_time=0.2
echo
echo "markdown tables of the figures: build/bench/figures.md, build/bench/figures-pinned.md (one CPU)"
