# Deterministic simulation: the engine on the simulated platform under a few
# thousand seeds (SIM_SEEDS), a thousand more with bursts on the line
# (SIM_BURST_SEEDS), a replay that must give the same line, and the
# short set of deliberate faults (scripts/mutants.sh --short), each of which
# must be caught within 50 seeds.
set -euo pipefail
source "$(dirname "$0")/../stage-prelude.sh"
SIM_SEEDS=${SIM_SEEDS:-3000}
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

# The same seeds with the far end writing several events at once, so that
# one read of the line holds more than one frame.
SIM_BURST_SEEDS=${SIM_BURST_SEEDS:-1000}
started=$SECONDS
SIM_FLAGS=--bursts scripts/sim-seeds.sh "$simulator" 1 "$SIM_BURST_SEEDS" "$parallel" >/dev/null || {
  echo "the simulation failed with --bursts (replay a seed with: $simulator --bursts --seed S)" >&2
  exit 1
}
echo "$SIM_BURST_SEEDS seeds with bursts passed in $((SECONDS - started)) s"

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

# Broken on purpose: the short set of deliberate faults, each planted in a
# copy of the tree in turn, must each fail within MUTANT_SEEDS seeds.
started=$SECONDS
MUTANT_SEEDS=${MUTANT_SEEDS:-50} scripts/mutants.sh --short
echo "the short set of deliberate faults caught in $((SECONDS - started)) s"
