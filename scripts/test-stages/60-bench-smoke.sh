# Every benchmark once with a tiny count, so that they keep working. No
# figure is judged here: speed is read from scripts/bench.sh, never asserted.
set -euo pipefail
source "$(dirname "$0")/../stage-prelude.sh"
cmake --preset plain >/dev/null
cmake --build --preset plain -j "$JOBS" --target mutual_bench mutual_microbench mutual_workers_bench
out=build/plain/bench-smoke.txt
timeout 300 build/plain/bench/mutual_bench --smoke >"$out" 2>&1 || { cat "$out"; exit 1; }
echo "mutual_bench --smoke: $(grep -cE '^P[1-7] ' "$out") figure rows (full table in $out)"
timeout 120 build/plain/bench/mutual_microbench --benchmark_min_time=0.001 >"$out.micro" 2>&1 ||
  { cat "$out.micro"; exit 1; }
echo "mutual_microbench: $(grep -c '^BM_' "$out.micro") loops"
timeout 120 build/plain/bench/mutual_workers_bench --smoke >"$out.workers" 2>&1 || { cat "$out.workers"; exit 1; }
echo "mutual_workers_bench --smoke: $(grep -cE '^W1 ' "$out.workers") rows"
