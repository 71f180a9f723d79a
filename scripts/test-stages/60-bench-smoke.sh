# Every benchmark once with a tiny count, so that they keep working. No
# figure is judged here: speed is read from scripts/bench.sh, never asserted.
set -euo pipefail
timeout 300 build/plain/bench/mutual_bench --smoke >build/plain/bench-smoke.txt || { cat build/plain/bench-smoke.txt; exit 1; }
tail -n +3 build/plain/bench-smoke.txt | grep -E '^P[1-7] ' | cut -c1-90
timeout 120 build/plain/bench/mutual_microbench --benchmark_min_time=0.001 >/dev/null
