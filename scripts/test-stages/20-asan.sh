# AddressSanitizer + UndefinedBehaviorSanitizer: any report fails the run.
set -euo pipefail
source "$(dirname "$0")/../stage-prelude.sh"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$JOBS"
ctest --preset asan -j "$JOBS"
