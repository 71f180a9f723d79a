#!/usr/bin/env bash
# Runs seeds FIRST .. FIRST+COUNT-1 of mutual_simulate in PARALLEL processes
# and prints every seed's line, in seed order. Exit status 1 when a seed
# failed.
#   scripts/sim-seeds.sh SIMULATOR FIRST COUNT PARALLEL [VIRTUAL_SECONDS]
# SIM_FLAGS: more options for every run (for example --bursts).
set -euo pipefail
simulator=$1 first=$2 count=$3 parallel=$4 seconds=${5:-20}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
chunk=$(((count + parallel - 1) / parallel))
pids=()
for ((p = 0; p < parallel; p++)); do
  start=$((first + p * chunk))
  n=$((first + count - start))
  [ "$n" -gt "$chunk" ] && n=$chunk
  [ "$n" -le 0 ] && break
  # A thread blocked outside the simulated platform stops every seed: a run
  # that outlives its real-time limit is a failure, never a hang of CI.
  (timeout --signal=KILL "${SIM_REAL_SECONDS:-900}" "$simulator" --seed "$start" --seeds "$n" \
      --virtual-seconds "$seconds" ${SIM_FLAGS:-} >"$out/$p.txt" 2>"$out/$p.err" ||
    { status=$?; echo "seeds from $start: the simulator ended with status $status (a hang past the limit is 137)" \
        >>"$out/$p.err"; exit 1; }) &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for ((p = 0; p < ${#pids[@]}; p++)); do cat "$out/$p.txt"; done
cat "$out"/*.err >&2
exit $status
