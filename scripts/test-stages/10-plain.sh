# The normal build with warnings as errors, and every suite.
set -euo pipefail
cmake -S . -B build/plain -DMUTUAL_WERROR=ON -DMUTUAL_BUILD_BENCH=ON >/dev/null
cmake --build build/plain -j "$JOBS"
ctest --test-dir build/plain -j "$JOBS" --timeout 300
