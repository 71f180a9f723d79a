#!/usr/bin/env bash
# Builds and runs every test: each stage in scripts/test-stages, in order.
# A failing stage fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
export JOBS=${JOBS:-$(nproc)}
for stage in scripts/test-stages/*.sh; do
  echo "=== ${stage##*/}"
  bash "$stage"
done
echo "=== all test stages passed"
