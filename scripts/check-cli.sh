#!/usr/bin/env bash
# mutual send against mutual sim running in another process, over loopback UDP
# and over a socat pair of pseudo-terminals: a request answered at once, one
# answered after resends and one given up must end with exit statuses 0, 0
# and 1.
# Usage: scripts/check-cli.sh [path/to/mutual]   (default build/release/tools/mutual)
set -euo pipefail
cd "$(dirname "$0")/.."
MUTUAL=$(realpath "${1:-build/release/tools/mutual}")
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# wait_for FILE TEXT: up to 10 s until FILE holds TEXT.
wait_for() {
  for _ in $(seq 200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "check-cli: '$2' did not appear in $1:" >&2
  cat "$1" >&2
  return 1
}

frame="0C 01 02 00 00 00 07 03 01 00 00 00"
failures=0

# check NAME WANTED-STATUS RETRIES SEND-TARGET... -- SIM-OPTIONS...: starts a
# sim, runs send against it with RETRIES resends one second apart, stops the
# sim. A request that must be answered gets resends to spare, so that an
# answer seconds late under load still counts.
check() {
  local name=$1 wanted=$2 retries=$3
  shift 3
  local target=()
  while [ "$1" != "--" ]; do target+=("$1"); shift; done
  shift
  "$MUTUAL" sim "$@" >"$name.sim" 2>&1 &
  local sim=$!
  pids+=("$sim")
  wait_for "$name.sim" "device on"
  if [ "${target[0]}" = "--to" ]; then
    target[1]="127.0.0.1:$(sed -n 's/.*on UDP port \([0-9]*\).*/\1/p' "$name.sim")"
  fi
  local status=0
  "$MUTUAL" send "${target[@]}" --retries "$retries" --interval 1 $frame >"$name.send" 2>&1 || status=$?
  kill "$sim"
  wait "$sim" || true
  if [ "$status" = "$wanted" ]; then
    echo "ok   $name: exit $status, $(tail -n 1 "$name.send")"
  else
    echo "FAIL $name: exit $status, expected $wanted"
    failures=$((failures + 1))
  fi
  sed 's/^/       send | /' "$name.send"
  sed 's/^/       sim  | /' "$name.sim"
}

check udp-answered 0 3 --to PORT -- --udp 0
check udp-resent 0 5 --to PORT -- --udp 0 --drop-first 2
check udp-given-up 1 2 --to PORT -- --udp 0 --drop 100

socat "pty,raw,echo=0,link=$work/ttyA" "pty,raw,echo=0,link=$work/ttyB" 2>socat.err &
pids+=("$!")
for _ in $(seq 200); do
  [ -e "$work/ttyA" ] && [ -e "$work/ttyB" ] && break
  sleep 0.05
done
if [ ! -e "$work/ttyB" ]; then
  echo "FAIL socat made no pseudo-terminal pair: $(cat socat.err)"
  exit 1
fi
check serial-answered 0 3 --serial "$work/ttyB" -- --serial "$work/ttyA"
check serial-resent 0 5 --serial "$work/ttyB" -- --serial "$work/ttyA" --drop-first 2
check serial-given-up 1 2 --serial "$work/ttyB" -- --serial "$work/ttyA" --drop 100

if [ "$failures" -ne 0 ]; then
  echo "check-cli: $failures of 6 checks failed"
  exit 1
fi
echo "check-cli: all 6 checks passed"
