#!/usr/bin/env bash
# Runs a Quick start program against `mutual sim` on loopback UDP in a fresh
# folder: it must print the device's acknowledgement, end with status 0 and
# leave its daily log in the kivLog folder it made.
# Usage: scripts/check-quick-start.sh QUICK-START MUTUAL
set -euo pipefail
program=$(realpath "$1")
mutual=$(realpath "$2")
work=$(mktemp -d)
sim=
cleanup() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
"$mutual" sim --udp 0 >sim.out 2>sim.err &
sim=$!
for _ in $(seq 200); do
  grep -q "on UDP port" sim.err 2>/dev/null && break
  sleep 0.05
done
port=$(sed -n 's/.*on UDP port \([0-9]*\).*/\1/p' sim.err)
[ -n "$port" ] || { echo "check-quick-start: the sim did not start: $(cat sim.err)" >&2; exit 1; }
status=0
"$program" "$port" 0 >run.out 2>&1 || status=$?
cat run.out
if [ "$status" != 0 ]; then
  echo "check-quick-start: $program ended with $status" >&2
  exit 1
fi
grep -q "^received: 8 bytes: 08 00 01 00 00 00 87 90$" run.out ||
  { echo "check-quick-start: no acknowledgement printed" >&2; exit 1; }
ls kivLog/m*.log >/dev/null 2>&1 || { echo "check-quick-start: no daily log in kivLog/" >&2; exit 1; }
echo "check-quick-start: $program got its answer"
