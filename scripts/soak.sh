#!/usr/bin/env bash
# The long forms of the reliability suites and the fuzz campaign. Not part of
# the test command or CI: it runs for an hour or more.
#
#   scripts/soak.sh            everything
#   scripts/soak.sh suites     the reliability suites only (plain, ASan + UBSan, TSan)
#   scripts/soak.sh fuzz       the fuzz campaign only
#   scripts/soak.sh sim        the deterministic simulation only: SIM_SOAK_SEEDS
#                              seeds (1,000,000 by default) from SIM_SOAK_FIRST
#   scripts/soak.sh bridge     the bridge's cluster suite, BRIDGE_SOAK_SECONDS
#                              (120) of traffic, on NATS and on Mosquitto
#   scripts/soak.sh mutants    every deliberate fault of scripts/mutants.sh, each
#                              against the plain suites and the simulation; the
#                              table goes to build/soak/mutants.md
#
# MUTUAL_SOAK=1 gives the suites their long counts: 16 x 100,000 requests
# through the lossy relay, 1,008 teardown cycles, 64 MiB of serial garbage per
# path, 10 cycles of 2,000 UDP requests beside a stuck serial line per ending,
# 2,000,000 distinct sources flooding a peer table. Each fuzzer runs
# FUZZ_RUNS executions (10 million by default); its corpus is then merged,
# minimised, into fuzz/corpus/<target>. Results and logs go to build/soak/;
# the summary is build/soak/summary.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
JOBS=${JOBS:-8}
FUZZ_RUNS=${FUZZ_RUNS:-10000000}
out=build/soak
mkdir -p "$out"
summary=$out/summary.txt
: >"$summary"
failed=0

note() { echo "$*" | tee -a "$summary"; }

suites=(reliability_load_test reliability_teardown_test reliability_serial_garbage_test reliability_api_test
  reliability_stuck_serial_test reliability_peer_flood_test reliability_flood_test reliability_misuse_test)

# Builds one sanitizer flavour of the suites.
build_suites() {
  local flavour=$1
  shift
  local build=build/soak-$flavour
  cmake -S . -B "$build" -DMUTUAL_WERROR=ON "$@" >/dev/null
  cmake --build "$build" -j "$JOBS" --target "${suites[@]}" >"$out/build-$flavour.log" 2>&1 ||
    { note "$flavour: build failed (see $out/build-$flavour.log)"; return 1; }
}

# Runs the suites of one flavour, long form.
run_suites() {
  local flavour=$1 build=build/soak-$1 status=0
  for suite in "${suites[@]}"; do
    local log=$out/$flavour-$suite.log start=$SECONDS
    if (cd "$build/tests" && MUTUAL_SOAK=1 "./$suite") >"$log" 2>&1; then
      note "$flavour $suite: passed in $((SECONDS - start)) s"
    else
      note "$flavour $suite: FAILED after $((SECONDS - start)) s (see $log)"
      status=1
    fi
    grep -E '^(requests [0-9]+|relay|stuck line, [a-z]+|flood):' "$log" | sed "s/^/  /" | tee -a "$summary" || true
  done
  return $status
}

soak_suites() {
  build_suites plain || return 1
  build_suites asan -DMUTUAL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug || return 1
  build_suites tsan -DMUTUAL_SANITIZE=thread || return 1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  # The three flavours at once: the suites mostly wait on the network and
  # the 100 ms retry tick, not on the processor.
  run_suites plain >/dev/null & local plain=$!
  run_suites asan >/dev/null & local asan=$!
  run_suites tsan >/dev/null & local tsan=$!
  wait $plain || failed=1
  wait $asan || failed=1
  wait $tsan || failed=1
  return $failed
}

mapfile -t fuzz_targets < <(for source in fuzz/*_fuzzer.cpp; do basename "$source" .cpp; done)

# One fuzzer: FUZZ_RUNS executions from the kept corpus into a work corpus,
# then what adds coverage goes back into the kept corpus, minimised.
fuzz_one() {
  local target=$1 build=build/soak-fuzz
  local work=$out/fuzz/$target artifacts=$out/fuzz/$target-artifacts kept=fuzz/corpus/$target
  mkdir -p "$work" "$artifacts" "$kept"
  local start=$SECONDS
  if ! "$build/fuzz/$target" -runs="$FUZZ_RUNS" -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$work" "$kept" >"$out/fuzz-$target.log" 2>&1; then
    note "$target: FAILED (input in $artifacts, log $out/fuzz-$target.log)"
    return 1
  fi
  "$build/fuzz/$target" -merge=1 "$kept" "$work" >"$out/merge-$target.log" 2>&1
  local runs speed cov
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/fuzz-$target.log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/fuzz-$target.log")
  cov=$(grep -E '^#[0-9]+' "$out/fuzz-$target.log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
  note "$target: $runs executions in $((SECONDS - start)) s ($speed/s), $cov," \
    "kept corpus $(ls "$kept" | wc -l) files, $(cat "$kept"/* | wc -c) bytes"
}

build_fuzz() {
  cmake -S . -B build/soak-fuzz -DCMAKE_CXX_COMPILER=clang++ -DMUTUAL_BUILD_FUZZ=ON -DMUTUAL_SANITIZE=address,undefined -DMUTUAL_BUILD_TESTS=OFF \
    -DMUTUAL_BUILD_TOOLS=OFF -DMUTUAL_BUILD_EXAMPLES=OFF -DMUTUAL_WERROR=ON >/dev/null
  cmake --build build/soak-fuzz -j "$JOBS" --target fuzz >"$out/build-fuzz.log" 2>&1 ||
    { note "fuzz: build failed (see $out/build-fuzz.log)"; return 1; }
}

soak_fuzz() {
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  local pids=()
  for target in "${fuzz_targets[@]}"; do
    fuzz_one "$target" & pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || failed=1
  done
  return $failed
}

# The simulation, millions of seeds in parallel processes; every failing
# line (seed, invariant, step) goes to the summary, ready to replay.
soak_sim() {
  local seeds=${SIM_SOAK_SEEDS:-1000000} first=${SIM_SOAK_FIRST:-1} start=$SECONDS
  cmake --preset sim >/dev/null
  cmake --build --preset sim -j "$JOBS" >"$out/build-sim.log" 2>&1 ||
    { note "sim: build failed (see $out/build-sim.log)"; return 1; }
  if scripts/sim-seeds.sh build/sim/sim/mutual_simulate "$first" "$seeds" "$JOBS" >"$out/sim.txt" 2>"$out/sim.err"; then
    local hours
    hours=$(awk '/virtual hours/ { h += $(NF - 2) } END { printf "%.1f", h }' "$out/sim.err")
    note "sim: $seeds seeds from $first passed in $((SECONDS - start)) s, $hours virtual hours"
  else
    note "sim: FAILED after $((SECONDS - start)) s:"
    grep FAILED "$out/sim.txt" | head -n 20 | sed "s/^/  /" | tee -a "$summary"
    return 1
  fi
}

# The bridge's cluster suite with minutes of traffic around each node kill,
# against the NATS cluster and against Mosquitto.
soak_bridge() {
  local seconds=${BRIDGE_SOAK_SECONDS:-120} broker
  cmake --preset plain >/dev/null
  cmake --build --preset plain -j "$JOBS" --target mutual_cli >"$out/build-bridge.log" 2>&1 ||
    { note "bridge: build failed (see $out/build-bridge.log)"; return 1; }
  for broker in nats mosquitto; do
    if /usr/bin/python3 tools/tests/cluster/cluster_suite.py build/plain/tools/mutual "$broker" \
        --seconds "$seconds" >"$out/bridge-$broker.txt" 2>&1; then
      note "bridge on $broker, $seconds s of traffic: $(grep 'node killed' "$out/bridge-$broker.txt")"
    else
      note "bridge on $broker: FAILED: $(grep FAILED "$out/bridge-$broker.txt")"
      return 1
    fi
  done
}

# Every deliberate fault against the suites and the simulation.
soak_mutants() {
  local start=$SECONDS
  if MUTANTS_TABLE=$out/mutants.md JOBS=$JOBS scripts/mutants.sh >"$out/mutants.txt" 2>&1; then
    note "mutants: $(tail -n 1 "$out/mutants.txt") ($((SECONDS - start)) s, table in $out/mutants.md)"
  else
    note "mutants: FAILED after $((SECONDS - start)) s:"
    grep -E 'passed the|occurs|unmutated' "$out/mutants.txt" | sed "s/^/  /" | tee -a "$summary"
    return 1
  fi
}

began=$SECONDS
case $what in
  sim) soak_sim || failed=1 ;;
  bridge) soak_bridge || failed=1 ;;
  mutants) soak_mutants || failed=1 ;;
  suites) soak_suites || failed=1 ;;
  fuzz) build_fuzz && soak_fuzz || failed=1 ;;
  all)
    build_fuzz || failed=1
    soak_suites & suites_pid=$!
    [ $failed = 0 ] && { soak_fuzz || failed=1; }
    wait $suites_pid || failed=1
    soak_sim || failed=1
    soak_bridge || failed=1
    soak_mutants || failed=1
    ;;
  *) echo "usage: $0 [all|suites|fuzz|sim|bridge|mutants]" >&2; exit 2 ;;
esac
note "soak finished in $((SECONDS - began)) s: $([ $failed = 0 ] && echo passed || echo FAILED)"
exit $failed
