# ThreadSanitizer: any data race or other report fails the run.
set -euo pipefail
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
cmake -S . -B build/tsan -DMUTUAL_WERROR=ON -DMUTUAL_SANITIZE=thread >/dev/null
cmake --build build/tsan -j "$JOBS"
ctest --test-dir build/tsan -j "$JOBS" --timeout 300
