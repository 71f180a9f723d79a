#!/usr/bin/env bash
# Runs seeds FIRST .. FIRST+COUNT-1 of mutual_simulate in PARALLEL processes
# and prints every seed's line, in seed order. Exit status 1 when a seed
# failed.
#   scripts/sim-seeds.sh SIMULATOR FIRST COUNT PARALLEL [VIRTUAL_SECONDS]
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
  "$simulator" --seed "$start" --seeds "$n" --virtual-seconds "$seconds" >"$out/$p.txt" 2>"$out/$p.err" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for ((p = 0; p < ${#pids[@]}; p++)); do cat "$out/$p.txt"; done
cat "$out"/*.err >&2
exit $status
