#!/usr/bin/env bash
# Builds and runs every test: each stage in scripts/test-stages, in order.
# A failing stage fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base
export JOBS=${JOBS:-$(nproc)}
export CTEST_OUTPUT_ON_FAILURE=1
for stage in scripts/test-stages/*.sh; do
  echo "=== ${stage##*/}"
  bash "$stage"
done
echo "=== all test stages passed"
