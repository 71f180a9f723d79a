#!/usr/bin/env bash
# Plants deliberate faults in a copy of the tree, one at a time, and reports
# which checks catch each: the plain suites (ctest) and the simulation
# (mutual_simulate over a few seeds).
#
#   scripts/mutants.sh               every fault, suites and simulation (long form)
#   scripts/mutants.sh --short       the short set, simulation only (the sim stage)
#   scripts/mutants.sh --only NAME   one fault, or several: A,B,C (with --short: simulation only)
#   scripts/mutants.sh --check       only that every fault's text is found once
#
# MUTANT_SEEDS (50 short, 200 long) seeds per fault, each run plain and with
# --bursts; MUTANTS_DIR (build/mutants)
# holds the copy and its two builds; MUTANTS_TABLE, when set, receives the
# results as a Markdown table. Each fault is a file, a text that must occur in
# it exactly once, and the text that replaces it (\n for a line break), so it
# still applies when the code around it moves; a text not found exactly once
# fails the run, naming the fault. Each fault is applied, built incrementally
# (only what the touched file reaches recompiles), run and reverted.
#
# Kinds: wire (changes what goes on the wire or what is delivered: the
# simulation should catch it), other (a behaviour the simulated scenario does
# not reach), equivalent (no observable change; why is in docs/reliability.md).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
JOBS=${JOBS:-8}
short=0
check=0
only=""
while [ $# -gt 0 ]; do
  case $1 in
    --short) short=1 ;;
    --only) only=$2; shift ;;
    --check) check=1 ;;
    *) echo "usage: $0 [--short] [--only NAME] [--check]" >&2; exit 2 ;;
  esac
  shift
done
seeds=${MUTANT_SEEDS:-$([ $short = 1 ] && echo 50 || echo 200)}
work=${MUTANTS_DIR:-build/mutants}

# name @@ set @@ kind @@ file @@ text @@ replacement
faults=$(cat <<'EOF'
kiv-28-acknowledged @@ short @@ wire @@ src/protocol/kiv_frame.cpp @@ if (cmdType == 28 || cmdType == 29) { @@ if (cmdType == 29) {
kiv-0x80-a-request @@ short @@ wire @@ src/protocol/kiv_frame.cpp @@ if (cmdType >= 0x80) { @@ if (cmdType > 0x80) {
kiv-ack-bytes-short @@ short @@ wire @@ src/protocol/kiv_frame.cpp @@ std::memmove(ack + 1, request + 1, 5); @@ std::memmove(ack + 1, request + 1, 2);
kiv-checksum-one-short @@ short @@ wire @@ src/protocol/kiv_frame.cpp @@ sumOfBytes(frame, 0, frame[0] - 1) @@ sumOfBytes(frame, 0, frame[0] - 2)
log-no-space-after-time @@ short @@ wire @@ src/support/log.cpp @@ pending += ' ';\n    pending += text; @@ pending += text;
log-close-drops-pending @@ long @@ other @@ src/support/log.cpp @@ writeOut();\n    std::fclose(file); @@ std::fclose(file);
output-pop-head-off @@ short @@ wire @@ src/transport/serial_output.cpp @@ (head + length) % capacity; @@ (head + length - 1) % capacity;
ring-queue-pop-mask @@ long @@ wire @@ src/base/ring_queue.h @@ head = (head + 1) & (slots.size() - 1); @@ head = (head + 1) & (slots.size() - 2);
engine-any-response-answers @@ short @@ wire @@ src/engine/mutual_engine.cpp @@ return rules.answers(getCmdType(request->data), cmdType); @@ return rules.isResponseType(cmdType);
engine-no-response-answers @@ long @@ wire @@ src/engine/mutual_engine.cpp @@ return rules.answers(getCmdType(request->data), cmdType); @@ return false;
engine-serial-frames-unlogged @@ long @@ wire @@ src/engine/mutual_engine.cpp @@ logFrame(true, 0, comNumber, frame, length); @@ (void)comNumber;
kiv-0x10-unacknowledged @@ long @@ wire @@ src/protocol/kiv_frame.cpp @@ if (cmdType == 28 || cmdType == 29) { @@ if (cmdType == 28 || cmdType == 29 || cmdType == 0x10) {
engine-give-up-untold @@ long @@ wire @@ src/engine/mutual_engine.cpp @@ if (wnd == nullptr) {\n        dropPacket(request);  // nobody to tell @@ if (true) {\n        dropPacket(request);  // nobody to tell
engine-own-port-ignored @@ long @@ wire @@ src/engine/mutual_engine.cpp @@ if (ip == localIp && port == localPort) { @@ if (ip == localIp) {
engine-batch-reversed @@ long @@ wire @@ src/engine/mutual_engine.cpp @@ handleDatagram(batch.received[i]); @@ handleDatagram(batch.received[count - 1 - i]);
engine-ack-refused-delivery @@ long @@ other @@ src/engine/mutual_engine.cpp @@ if (deliver(ip, port, data, length, false)) { @@ if (deliver(ip, port, data, length, false) || true) {
engine-timer-50ms @@ long @@ wire @@ src/engine/mutual_engine.h @@ kRetryPeriodMs = 100; @@ kRetryPeriodMs = 50;
channel-give-up-no-next @@ long @@ wire @@ src/engine/peer_table.cpp @@ step->next = startHead(channel); @@ startHead(channel);\n        step->next = nullptr;
channel-one-retry-more @@ long @@ wire @@ src/engine/peer_table.cpp @@ if (channel->retryCount < head->retries) { @@ if (channel->retryCount <= head->retries) {
channel-answer-no-next @@ long @@ wire @@ src/engine/peer_table.cpp @@ done.next = startHead(channel); @@ startHead(channel);\n    done.next = nullptr;
table-broadcast-octet @@ long @@ other @@ src/engine/peer_table.cpp @@ return octets[3] == 255; @@ return octets[0] == 255;
reassembler-one-per-chunk @@ long @@ wire @@ src/protocol/serial_reassembler.cpp @@ if (!takeFrame(sink)) return;\n            continue; @@ takeFrame(sink);\n            return;
reassembler-whole-chunk-unchecked @@ long @@ wire @@ src/protocol/serial_reassembler.cpp @@ if (rules.isCheckedFrame(data, length)) { @@ if (rules.isValidFrame(data, length)) {
kiv-no-length-allowance @@ long @@ other @@ src/protocol/kiv_frame.cpp @@ (length == data[0] || length == data[0] + 2) @@ (length == data[0])
kiv-log-alarm-field @@ short @@ wire @@ src/protocol/kiv_frame.cpp @@ line.text(", alarm ").hex2(frame.u8(7)) @@ line.text(", alarm ").hex2(frame.u8(8))
event-port-cut-frame-lost @@ long @@ other @@ src/transport/event_serial_port.cpp @@ int pos = completePending(data, length); @@ int pos = 0;
reader-drops-long-reads @@ long @@ wire @@ src/transport/serial_port.cpp @@ if (count > 0 && !stopRequested) sink.onReceive(buffer, count); @@ if (count > 0 && !stopRequested) sink.onReceive(buffer, count > 16 ? 16 : count);
output-overtakes-queue @@ long @@ other @@ src/transport/serial_port.cpp @@ if (!accepting || !output.empty()) return 0; @@ if (!accepting) return 0;
output-push-no-wrap @@ long @@ other @@ src/transport/serial_output.cpp @@ std::memcpy(ring.data(), data + first, length - first); @@ (void)first;
output-run-no-wrap @@ long @@ other @@ src/transport/serial_output.cpp @@ std::memcpy(out + firstPart, ring.data(), bytes - firstPart); @@ (void)firstPart;
output-one-frame-per-write @@ long @@ equivalent @@ src/transport/serial_output.cpp @@ if (taken > 0 && (bytes + frame.length > room || frame.deadline < first)) break; @@ if (taken > 0) break;
pool-class-boundary @@ long @@ other @@ src/support/packet_pool.cpp @@ if (length < kCapacities[sizeClass]) return sizeClass; @@ if (length <= kCapacities[sizeClass]) return sizeClass;
log-day-only @@ long @@ other @@ src/support/log.cpp @@ return a.year == b.year && a.month == b.month && a.day == b.day; @@ return a.day == b.day;
c-busy-as-ok @@ long @@ other @@ src/api/mutual_c.cpp @@ case MUTUAL_SEND_QUEUE_FULL:\n            return MUTUAL_BUSY; @@ case MUTUAL_SEND_QUEUE_FULL:\n            return MUTUAL_OK;
custom-end-mark-unchecked @@ long @@ other @@ src/protocol/custom_frame.cpp @@ data[0] == kMark &&\n           data[length - 1] == kMark; @@ data[0] == kMark;
EOF
)

field() { awk -v n="$2" 'BEGIN { FS = " @@ " } { print $n }' <<<"$1"; }

# Replaces the text with the replacement in the copy's file; fails, naming
# the fault, unless the text occurs exactly once.
apply_fault() {
  python3 - "$1" "$2" "$3" "$4" <<'PY'
import sys
name, path, text, replacement = sys.argv[1:5]
text = text.replace("\\n", "\n")
replacement = replacement.replace("\\n", "\n")
source = open(path, encoding="utf-8").read()
count = source.count(text)
if count != 1:
    sys.exit(f"fault {name}: its text occurs {count} times in {path}, not once: {text!r}")
open(path, "w", encoding="utf-8").write(source.replace(text, replacement))
PY
}

selected=()
while IFS= read -r line; do
  [ -z "$line" ] && continue
  name=$(field "$line" 1)
  [ -n "$only" ] && [[ ",$only," != *",$name,"* ]] && continue
  [ $short = 1 ] && [ -z "$only" ] && [ "$(field "$line" 2)" != short ] && continue
  selected+=("$line")
done <<<"$faults"
[ ${#selected[@]} -gt 0 ] || { echo "no fault named $only" >&2; exit 2; }

# Every text must be found before anything is built.
mkdir -p "$work"
for line in "${selected[@]}"; do
  scratch=$(mktemp)
  cp "$root/$(field "$line" 4)" "$scratch"
  apply_fault "$(field "$line" 1)" "$scratch" "$(field "$line" 5)" "$(field "$line" 6)" || { rm -f "$scratch"; exit 1; }
  rm -f "$scratch"
done

if [ $check = 1 ]; then echo "${#selected[@]} faults, each text found once"; exit 0; fi
tree=$work/tree
mkdir -p "$tree"
# The copy takes what changed in the tree (by content, so that its builds
# stay incremental and a fault left behind by an interrupted run is undone).
python3 - "$root" "$tree" <<'PY'
import filecmp, os, shutil, sys
root, tree = sys.argv[1:3]
kept = set()
for folder, dirs, files in os.walk(root):
    rel = os.path.relpath(folder, root)
    if rel == ".":
        dirs[:] = [d for d in dirs if d not in ("build", ".git")]
    for name in files:
        path = os.path.normpath(os.path.join(rel, name))
        kept.add(path)
        source, target = os.path.join(root, path), os.path.join(tree, path)
        if not os.path.exists(target) or not filecmp.cmp(source, target, shallow=False):
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(source, target)
            shutil.copymode(source, target)
for folder, dirs, files in os.walk(tree):
    for name in files:
        path = os.path.normpath(os.path.relpath(os.path.join(folder, name), tree))
        if path not in kept:
            os.remove(os.path.join(tree, path))
PY
cmake -S "$tree" -B "$work/sim" -DMUTUAL_PLATFORM=sim -DMUTUAL_BUILD_TESTS=OFF -DMUTUAL_BUILD_TOOLS=OFF \
  -DMUTUAL_BUILD_EXAMPLES=OFF -DMUTUAL_BUILD_BENCH=OFF -DMUTUAL_INSTALL=OFF >/dev/null
if [ $short = 0 ]; then
  cmake -S "$tree" -B "$work/plain" -DMUTUAL_BUILD_BENCH=OFF >/dev/null
fi

build_sim() { cmake --build "$work/sim" -j "$JOBS" --target mutual_simulate >"$work/build.log" 2>&1; }
build_plain() { cmake --build "$work/plain" -j "$JOBS" >"$work/build.log" 2>&1; }
# The first failing seed's line, or nothing: the seeds as they are, then the
# same seeds with the serial far end writing in bursts (several frames in one
# read: only then do faults that lose the second of two frames show).
# A seed takes about 10,000 steps: one past a million is stuck in a loop.
run_sim() {
  local failed
  failed=$("$work/sim/sim/mutual_simulate" --seed 1 --seeds "$seeds" --step-limit 1000000 2>/dev/null | grep -m 1 FAILED || true)
  [ -n "$failed" ] || failed=$("$work/sim/sim/mutual_simulate" --seed 1 --seeds "$seeds" --step-limit 1000000 --bursts 2>/dev/null |
    grep -m 1 FAILED | sed 's/ at step/ (bursts) at step/' || true)
  echo "$failed"
}
# The failing suites, or nothing.
run_suites() {
  ctest --test-dir "$work/plain" -j "$JOBS" --timeout 300 >"$work/ctest.log" 2>&1 ||
    sed -n 's/^[[:space:]]*[0-9]* - \([^ .]*\).* (.*/\1/p' "$work/ctest.log" | sort -u | paste -sd ' ' |
    sed 's/^$/(ctest failed)/'
}

# The unmutated copy must pass, or every fault would look caught.
build_sim || { echo "the unmutated copy does not build for the simulation (see $work/build.log)" >&2; exit 1; }
[ -z "$(run_sim)" ] || { echo "the unmutated copy fails the simulation" >&2; exit 1; }
if [ $short = 0 ]; then
  build_plain || { echo "the unmutated copy does not build (see $work/build.log)" >&2; exit 1; }
  [ -z "$(run_suites)" ] || { echo "the unmutated copy fails the suites (see $work/ctest.log)" >&2; exit 1; }
fi

table="| fault | kind | file | caught by suites | caught by simulation ($seeds seeds) |"$'\n'"| --- | --- | --- | --- | --- |"
status=0 wire=0 wireBySim=0
for line in "${selected[@]}"; do
  name=$(field "$line" 1) kind=$(field "$line" 3) file=$(field "$line" 4)
  saved=$(mktemp)
  cp "$tree/$file" "$saved"
  trap 'cp "$saved" "$tree/$file"; rm -f "$saved"' EXIT
  apply_fault "$name" "$tree/$file" "$(field "$line" 5)" "$(field "$line" 6)"
  started=$SECONDS
  bySim=no bySuites=-
  if build_sim; then
    failed=$(run_sim)
    [ -n "$failed" ] && bySim="yes: ${failed#*FAILED }" && bySim=${bySim% at step*}
  else
    bySim="build failed"
  fi
  if [ $short = 0 ]; then
    if build_plain; then
      failing=$(run_suites)
      bySuites=${failing:+yes: $failing}
      bySuites=${bySuites:-no}
    else
      bySuites="build failed"
    fi
  fi
  cp "$saved" "$tree/$file"
  rm -f "$saved"
  trap - EXIT
  echo "$name ($kind, $((SECONDS - started)) s): suites $bySuites; simulation $bySim"
  table+=$'\n'"| $name | $kind | $file | $bySuites | $bySim |"
  if [ "$kind" = wire ]; then
    wire=$((wire + 1))
    [ "$bySim" != no ] && wireBySim=$((wireBySim + 1))
  fi
  if [ $short = 1 ] && [ "$bySim" = no ]; then
    echo "fault $name passed $seeds seeds: the simulation misses it" >&2
    status=1
  fi
  if [ $short = 0 ] && [ "$bySuites" = no ] && [ "$kind" != equivalent ]; then
    echo "fault $name passed the suites" >&2
    status=1
  fi
done
# Leave the copy's builds as the tree is.
build_sim || true
if [ $short = 0 ]; then build_plain || true; fi
echo "the simulation caught $wireBySim of the $wire faults that change the wire or the deliveries"
if [ -n "${MUTANTS_TABLE:-}" ]; then echo "$table" >"$MUTANTS_TABLE"; fi
exit $status
