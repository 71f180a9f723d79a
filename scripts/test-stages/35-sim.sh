# Deterministic simulation: the engine on the simulated platform under a few
# thousand seeds (SIM_SEEDS), a replay that must give the same line, and two
# deliberately broken engines that must be caught within SIM_BREAK_SEEDS
# seeds, with a failing seed that replays.
set -euo pipefail
source "$(dirname "$0")/../stage-prelude.sh"
SIM_SEEDS=${SIM_SEEDS:-3000}
SIM_BREAK_SEEDS=${SIM_BREAK_SEEDS:-50}
parallel=$((JOBS < 4 ? JOBS : 4))

cmake --preset sim >/dev/null
cmake --build --preset sim -j "$JOBS"
simulator=build/sim/sim/mutual_simulate

started=$SECONDS
lines=$(scripts/sim-seeds.sh "$simulator" 1 "$SIM_SEEDS" "$parallel") || {
  echo "$lines" | grep FAILED >&2
  echo "the simulation failed (replay a seed with: $simulator --seed S)" >&2
  exit 1
}
echo "$SIM_SEEDS seeds passed in $((SECONDS - started)) s"

# The same seed, the same line: pick a few seeds and run them again alone.
for seed in 1 $((SIM_SEEDS / 2)) "$SIM_SEEDS"; do
  first=$(echo "$lines" | grep "^seed $seed:")
  again=$("$simulator" --seed "$seed" 2>/dev/null)
  if [ "$first" != "$again" ]; then
    echo "seed $seed does not replay: '$first' then '$again'" >&2
    exit 1
  fi
done
echo "seeds 1, $((SIM_SEEDS / 2)) and $SIM_SEEDS replay"

# Broken on purpose: each must fail within the bound, and its failing seed
# must fail again the same way.
for broken in HEAD_MATCH GIVE_UP; do
  build=build/sim-break-$broken
  cmake --preset sim -B "$build" -DMUTUAL_SIM_BREAK=$broken >/dev/null
  cmake --build "$build" -j "$JOBS" --target mutual_simulate >/dev/null
  failed=$("$build/sim/mutual_simulate" --seed 1 --seeds "$SIM_BREAK_SEEDS" 2>/dev/null | grep -m 1 FAILED || true)
  if [ -z "$failed" ]; then
    echo "the engine broken by $broken passed $SIM_BREAK_SEEDS seeds: the simulation misses it" >&2
    exit 1
  fi
  seed=$(echo "$failed" | sed -E 's/^seed ([0-9]+):.*/\1/')
  again=$("$build/sim/mutual_simulate" --seed "$seed" 2>/dev/null || true)
  if [ "$failed" != "$again" ]; then
    echo "broken $broken: seed $seed does not replay: '$failed' then '$again'" >&2
    exit 1
  fi
  echo "broken $broken caught and replayed: $failed"
done
